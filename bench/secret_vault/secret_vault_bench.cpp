// Save and read of one secret through the vault, against the same statements on a bare SQLite
// connection with the same durability settings. The difference is what the vault adds: input
// checks, sealing and opening, and the read-back inside the save transaction. The Handle cases go
// through the application's handle as commands do, so they add the hop to the vault's worker.
//
// Besides wall time each case reports `process_cpu_ns`: the CPU time of the whole process (every
// thread, the vault's worker included) per call. The benchmark's own CPU column counts only the
// calling thread and would hide whatever the worker spends.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "secret_vault/vault.hpp"
#include "test_support/test_support.hpp"
#include "vault/handle/handle.hpp"

namespace {

using caldermoss::test_support::TempDir;

// Measures saving and reading one secret along three routes: straight on the vault, through the
// handle, and as plain SQL in BareStore. Each case opens its store in its own temporary directory
// and does its setup before calling measure(), which samples the process clock around the whole
// loop, so opening and seeding stay out of the counter. The read cases store a secret first,
// because otherwise there would be nothing to find. Scope and name are the same throughout, so
// repeated saves target the same secret.
double process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `call` once per iteration and adds the process's CPU time per call as a counter.
template <class Call>
void measure(benchmark::State& state, Call&& call) {
  const double start = process_cpu_ns();
  for (auto _ : state)
    call();
  const double spent = process_cpu_ns() - start;
  // max() keeps the divisor at 1 or more when no iteration ran. 3,000,000 ns over 1000 calls give
  // 3000.
  state.counters["process_cpu_ns"] = benchmark::Counter(
      spent / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

std::string value_of(std::int64_t size) {
  return std::string(static_cast<std::size_t>(size), 'v');
}

caldermoss::secret_vault::Vault open_vault(const TempDir& root) {
  auto vault = caldermoss::secret_vault::Vault::open(root.path());
  if (!vault)
    std::abort();
  return std::move(*vault);
}

void BM_VaultSave(benchmark::State& state) {
  TempDir root;
  auto vault = open_vault(root);
  const auto scope = caldermoss::secret_vault::SecretScope::provider("openai");
  const std::string value = value_of(state.range(0));
  measure(state, [&] {
    auto saved =
        vault.save(scope, caldermoss::secret_vault::SecretInput(
                              "api_key", caldermoss::secret_vault::SecretValue::copy_of(value)));
    if (!saved)
      state.SkipWithError("save failed");
  });
}

void BM_VaultGet(benchmark::State& state) {
  TempDir root;
  auto vault = open_vault(root);
  const auto scope = caldermoss::secret_vault::SecretScope::provider("openai");
  if (!vault.save(scope, caldermoss::secret_vault::SecretInput(
                             "api_key", caldermoss::secret_vault::SecretValue::copy_of(
                                            value_of(state.range(0))))))
    std::abort();
  measure(state, [&] {
    auto got = vault.get(scope, "api_key");
    // Two levels: the call can fail, or succeed and hold nothing. Both count as an error here,
    // since the secret was stored above.
    if (!got || !*got)
      state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  });
}

// The vault's statements, prepared once, on a plain connection.
class BareStore {
 public:
  // Expects a path with no such tables yet: CREATE TABLE has no IF NOT EXISTS, so a used file
  // makes check() abort. SQLITE_OPEN_NOMUTEX leaves out the connection's lock, so one thread at a
  // time may use a store.
  explicit BareStore(const std::filesystem::path& path) {
    check(sqlite3_open_v2(path.c_str(), &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr));
    exec(
        "PRAGMA foreign_keys=ON;PRAGMA synchronous=FULL;PRAGMA temp_store=MEMORY;"
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE secret_scopes(kind TEXT NOT NULL,id TEXT NOT NULL,revision INTEGER NOT "
        "NULL,deleted INTEGER NOT NULL DEFAULT 0,PRIMARY KEY(kind,id)) STRICT;"
        "CREATE TABLE secrets(scope_kind TEXT NOT NULL,scope_id TEXT NOT NULL,name TEXT NOT "
        "NULL,nonce BLOB NOT NULL,ciphertext BLOB NOT NULL,description TEXT,created_at TEXT NOT "
        "NULL,updated_at TEXT NOT NULL,revision INTEGER NOT NULL,last_validated_at TEXT,"
        "validated_model TEXT,PRIMARY KEY(scope_kind,scope_id,name),FOREIGN KEY(scope_kind,"
        "scope_id) REFERENCES secret_scopes(kind,id)) STRICT;");
    // Prepared after the tables exist, since SQLite resolves table and column names while
    // preparing.
    revision_ = prepare("SELECT revision,deleted FROM secret_scopes WHERE kind=?1 AND id=?2");
    bump_ = prepare(
        "INSERT INTO secret_scopes(kind,id,revision) VALUES(?1,?2,?3) ON CONFLICT(kind,id) DO "
        "UPDATE SET revision=excluded.revision");
    // ?6 fills both created_at and updated_at on insert; on conflict updated_at takes the new
    // value and created_at stays as it was.
    upsert_ = prepare(
        "INSERT INTO secrets(scope_kind,scope_id,name,nonce,ciphertext,description,created_at,"
        "updated_at,revision) VALUES(?1,?2,?3,?4,?5,NULL,?6,?6,?7) ON CONFLICT(scope_kind,"
        "scope_id,name) DO UPDATE SET nonce=excluded.nonce,ciphertext=excluded.ciphertext,"
        "updated_at=excluded.updated_at,revision=excluded.revision,last_validated_at=NULL,"
        "validated_model=NULL");
    read_ = prepare(
        "SELECT name,description,created_at,updated_at,revision,last_validated_at,"
        "validated_model,nonce,ciphertext FROM secrets WHERE scope_kind=?1 AND scope_id=?2 AND "
        "name=?3");
  }
  ~BareStore() {
    // Statements are finalized before the close, because close_v2 keeps a connection alive while a
    // statement on it remains.
    for (auto* s : {revision_, bump_, upsert_, read_})
      sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }

  void save(const std::string& blob) {
    // IMMEDIATE takes the write lock before the revision is read, so no other connection can write
    // between that read and the bump.
    exec("BEGIN IMMEDIATE");
    // With no scope row revision() gives 0, so a first save writes 1 and a second 2. The scope row
    // is written before the secret, because the foreign key, switched on above, would reject a
    // secret without its scope.
    const std::int64_t next = revision() + 1;
    bind_scope(bump_);
    sqlite3_bind_int64(bump_, 3, next);
    run(bump_);
    bind_scope(upsert_);
    sqlite3_bind_text(upsert_, 3, "api_key", -1, SQLITE_STATIC);
    sqlite3_bind_blob(upsert_, 4, nonce_, sizeof nonce_, SQLITE_STATIC);
    // SQLITE_TRANSIENT makes SQLite take its own copy: bindings outlive save(), while blob may be
    // a temporary, as in BM_BareGet. The literals and nonce_ last as long as the statement, so
    // SQLITE_STATIC is enough for them.
    sqlite3_bind_blob(upsert_, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(upsert_, 6, "2024-01-01T00:00:00Z", -1, SQLITE_STATIC);
    sqlite3_bind_int64(upsert_, 7, next);
    run(upsert_);
    read();
    exec("COMMIT");
  }

  std::int64_t revision() {
    bind_scope(revision_);
    std::int64_t r = 0;
    if (sqlite3_step(revision_) == SQLITE_ROW)
      r = sqlite3_column_int64(revision_, 0);
    // Until it is reset, a stepped statement refuses new bindings and an unfinished SELECT stays
    // open.
    sqlite3_reset(revision_);
    return r;
  }

  std::size_t read() {
    bind_scope(read_);
    sqlite3_bind_text(read_, 3, "api_key", -1, SQLITE_STATIC);
    std::size_t n = 0;
    // Column 8 is ciphertext, counting from 0 in the SELECT list; its size must be taken before
    // the reset. No row gives 0.
    if (sqlite3_step(read_) == SQLITE_ROW)
      n = static_cast<std::size_t>(sqlite3_column_bytes(read_, 8));
    sqlite3_reset(read_);
    return n;
  }

 private:
  static void check(int rc) {
    if (rc != SQLITE_OK)
      std::abort();
  }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr));
    return s;
  }
  static void bind_scope(sqlite3_stmt* s) {
    sqlite3_bind_text(s, 1, "provider", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "openai", -1, SQLITE_STATIC);
  }
  static void run(sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* revision_ = nullptr;
  sqlite3_stmt* bump_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  unsigned char nonce_[12] = {};
};

// The application's handle on a vault holding one secret of the benchmark's size.
struct HandleFixture {
  explicit HandleFixture(const benchmark::State& state)
      : handle(caldermoss::secret_vault_handle::SecretVault::open(root.path())),
        value(value_of(state.range(0))) {
    if (!handle.available() || !save())
      std::abort();
  }
  bool save() {
    return handle
        .execute([&](caldermoss::secret_vault::Vault& v) {
          return v.save(scope,
                        caldermoss::secret_vault::SecretInput(
                            "api_key", caldermoss::secret_vault::SecretValue::copy_of(value)));
        })
        .has_value();
  }

  // Declared before handle, which opens a vault in this directory: members are built in this order
  // and destroyed in reverse, so the directory outlives the handle.
  TempDir root;
  caldermoss::secret_vault_handle::SecretVault handle;
  const caldermoss::secret_vault::SecretScope scope =
      caldermoss::secret_vault::SecretScope::provider("openai");
  const std::string value;
};

void BM_HandleSave(benchmark::State& state) {
  // The fixture has already saved once, so every save timed here repeats an earlier one, while
  // BM_VaultSave and BM_BareSave start with an empty store.
  HandleFixture f(state);
  measure(state, [&] {
    if (!f.save())
      state.SkipWithError("save failed");
  });
}

void BM_HandleGet(benchmark::State& state) {
  HandleFixture f(state);
  measure(state, [&] {
    auto got = f.handle.execute(
        [&](caldermoss::secret_vault::Vault& v) { return v.get(f.scope, "api_key"); });
    if (!got || !*got)
      state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  });
}

void BM_BareSave(benchmark::State& state) {
  TempDir root;
  BareStore store(root.path() / "bare.sqlite3");
  // Same stored size as the vault's ciphertext: the value plus the tag.
  const std::string blob = value_of(state.range(0) + 16);
  measure(state, [&] { store.save(blob); });
}

void BM_BareGet(benchmark::State& state) {
  TempDir root;
  BareStore store(root.path() / "bare.sqlite3");
  store.save(value_of(state.range(0) + 16));
  // A read is two lookups here, the scope's revision and then the secret's row, with no
  // transaction around them.
  measure(state, [&] {
    benchmark::DoNotOptimize(store.revision());
    benchmark::DoNotOptimize(store.read());
  });
}

// Arg is the secret's size in bytes, read through state.range(0). The bare cases add 16, storing
// 80 and 4112.
BENCHMARK(BM_VaultSave)->Arg(64)->Arg(4096);
BENCHMARK(BM_HandleSave)->Arg(64)->Arg(4096);
BENCHMARK(BM_BareSave)->Arg(64)->Arg(4096);
BENCHMARK(BM_VaultGet)->Arg(64)->Arg(4096);
BENCHMARK(BM_HandleGet)->Arg(64)->Arg(4096);
BENCHMARK(BM_BareGet)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
