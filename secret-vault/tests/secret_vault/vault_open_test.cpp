/*
 * Checks what opening a vault does to the disk: creating one, refusing a second holder, rejecting
 * damaged ones, upgrading earlier schemas and detecting rows moved away from where they were
 * sealed. The tests share one pattern: make a vault, let it close, change its files or rows
 * directly, then open it again and compare the error or the data. Closing first matters, since an
 * open vault holds a lock that makes the next open fail with in_use. Blocks and helper functions
 * mark where that lock is released.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <set>
#include <string>

#include "random/random.hpp"
#include "secret_vault/crypto.hpp"
#include "secret_vault/schema.hpp"
#include "secret_vault/vault.hpp"
#include "test_support.hpp"

namespace caldermoss::secret_vault {
namespace {

using namespace testing;

std::string hex(std::span<const std::byte> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[std::to_integer<unsigned>(b) >> 4];
    out += kHex[std::to_integer<unsigned>(b) & 0xf];
  }
  return out;
}

// Forms an SQL blob literal, so the bytes 0x01 0xab become X'01ab' and binary data can go straight
// into a statement.
std::string blob(std::span<const std::byte> bytes) {
  return "X'" + hex(bytes) + "'";
}

// The vault is local, so it is closed and unlocked by the time the caller goes on to change its
// files. The function returns void because a fatal assertion needs that, and such a failure ends
// only this function, not the calling test.
void create_vault(const TempDir& root) {
  auto vault = Vault::open(root.path());
  ASSERT_TRUE(vault) << serialized_name(vault.error());
}

// Lists a single level and returns a copy, so callers may delete entries while looping over the
// result.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

TEST(VaultOpenTest, FirstOpenCreatesACompletePrivateVault) {
  TempDir root;
  {
    // Neither nested nor data exists yet, so opening has to create the missing parents too.
    auto vault = Vault::open(root / "nested" / "data");
    ASSERT_TRUE(vault) << serialized_name(vault.error());
    EXPECT_EQ(vault->directory(), root / "nested" / "data" / "secret-vault");
  }
  const auto data = root / "nested" / "data";
  const auto dir = data / "secret-vault";
  // An exact comparison: besides the vault and its lock file nothing may remain, including any
  // directory used while the vault was being set up.
  EXPECT_EQ(names_in(data), (std::set<std::string>{"secret-vault", "secret-vault.lock"}));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(data / "secret-vault.lock"), 0600u);
  const auto files = names_in(dir);
  EXPECT_TRUE(files.contains("master.key") && files.contains("secrets.sqlite3"));
  for (const auto& f : files) {
    // The prefix allows for the extra files SQLite keeps beside a database in WAL mode. They can
    // hold the same pages, so they need the same private mode.
    EXPECT_TRUE(f == "master.key" || f.starts_with("secrets.sqlite3")) << f;
    EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  }

  const std::string key = slurp(dir / "master.key");
  // The file is an eight-byte marker, the 16-byte vault identifier and 32 further bytes. The
  // identifier is compared below with the one in the database header, which ties the two files
  // together.
  ASSERT_EQ(key.size(), 56u);
  EXPECT_EQ(key.substr(0, 8), "CMVAULT1");
  RawDb db(dir / "secrets.sqlite3");
  EXPECT_EQ(db.integer("PRAGMA application_id"), 1129141809);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 4);
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.text("SELECT vault_id FROM vault_header WHERE singleton=1"), key.substr(8, 16));
  EXPECT_EQ(db.integer("SELECT count(*) FROM vault_header"), 1);

  // Opening again uses the same vault.
  auto again = Vault::open(data);
  ASSERT_TRUE(again);
  // An unchanged key file shows that the second open did not create a new vault over the first.
  EXPECT_EQ(slurp(dir / "master.key"), key);
}

TEST(VaultOpenTest, NoFileHoldsTheSecretInTheClear) {
  TempDir root;
  // A long random value is searched for, because a short fixed word could turn up in the files by
  // chance.
  auto token =
      std::optional(std::string(random::token(48, random::kAlphanumeric).value().reveal()));
  ASSERT_TRUE(token);
  auto scan = [&](const std::string& when) {
    // Walks everything under the root, so the lock file and SQLite's side files are searched as
    // well as the database.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
      if (e.is_regular_file()) {
        EXPECT_EQ(slurp(e.path()).find(*token), std::string::npos) << when << ": " << e.path();
      }
    }
  };
  {
    auto vault = Vault::open(root.path());
    ASSERT_TRUE(vault);
    ASSERT_TRUE(vault->save(SecretScope::provider("openai"), input("api_key", *token)));
    ASSERT_TRUE(vault->save(SecretScope::project("p1"), input("TOKEN", *token)));
    // The replacement begins with the old value, so one search finds either of them, including
    // leftovers of the overwritten row.
    ASSERT_TRUE(vault->save(SecretScope::project("p1"), input("TOKEN", *token + "x")));
    // Scanned in both states because recent writes may still sit in the write-ahead log while the
    // vault is open and move into the main file when it closes.
    scan("while open");
  }
  scan("after close");
}

TEST(VaultOpenTest, OneHolderAtATime) {
  TempDir root;
  {
    // The first holder is in the same process, so the lock has to work between two opens of one
    // program as well as between processes. The block releases it before the child takes its turn.
    auto first = Vault::open(root.path());
    ASSERT_TRUE(first);
    auto second = Vault::open(root.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), VaultError::in_use);
  }

  Helper holder({"hold", root.path().string()});
  ASSERT_TRUE(holder.started());
  // The line arrives once the child holds the vault. Trying before that would be a race that the
  // parent could win.
  ASSERT_EQ(holder.read_line(), "ready");
  auto blocked = Vault::open(root.path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), VaultError::in_use);
  // End of input is the child's signal to finish. The exit status is checked so that a crash does
  // not pass for a normal release.
  holder.close_stdin();
  const int status = holder.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Vault::open(root.path()));
}

TEST(VaultOpenTest, OpenWithLockRequiresTheLockOfThatRoot) {
  TempDir a;
  TempDir b;
  auto lock = filesystem::VaultLock::acquire(a.path());
  ASSERT_TRUE(lock);
  // Shared, because the same lock is offered twice: first for the wrong root, then for its own.
  // The refusal must leave it usable.
  auto shared = std::make_shared<filesystem::VaultLock>(std::move(*lock));
  auto wrong = Vault::open_with_lock(b.path(), shared);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), VaultError::unsafe_path);
  EXPECT_TRUE(Vault::open_with_lock(a.path(), shared));
}

TEST(VaultOpenTest, DamagedVaultsFailWithTheirKind) {
  struct Case {
    std::string label;
    // Runs on a complete, closed vault and spoils one thing, so the expected error belongs to that
    // change alone.
    std::function<void(const TempDir&)> damage;
    VaultError expected;
  };
  // Removes SQLite's side files along with the main one, so that no log from the old database is
  // left behind.
  auto remove_database = [](const TempDir& r) {
    for (const auto& f : names_in(vault_dir(r))) {
      if (f.starts_with("secrets.sqlite3"))
        std::filesystem::remove(vault_dir(r) / f);
    }
  };
  const Case cases[] = {
      {"master.key deleted",
       [](const TempDir& r) { std::filesystem::remove(vault_dir(r) / "master.key"); },
       VaultError::missing_master_key},
      {"database deleted", remove_database, VaultError::missing_database},
      {"key of another vault",
       [](const TempDir& r) {
         // The replacement is a well-formed key file from a real vault. Only its failure to match
         // this database's header can give it away.
         TempDir other;
         create_vault(other);
         std::filesystem::remove(vault_dir(r) / "master.key");
         put(vault_dir(r) / "master.key", slurp(vault_dir(other) / "master.key"));
       },
       VaultError::invalid_master_key},
      {"key file of a later format",
       [](const TempDir& r) {
         auto key = slurp(vault_dir(r) / "master.key");
         // Index 7 is the last byte of the marker, so CMVAULT1 becomes CMVAULT2. That is reported
         // as an unsupported format, not as a bad key.
         key[7] = '2';
         put(vault_dir(r) / "master.key", key);
       },
       VaultError::unsupported_format},
      {"key file cut short",
       [](const TempDir& r) {
         // One byte short of the full 56, with the marker intact.
         put(vault_dir(r) / "master.key", slurp(vault_dir(r) / "master.key").substr(0, 55));
       },
       VaultError::invalid_master_key},
      {"database readable by others", [](const TempDir& r) { ::chmod(db_path(r).c_str(), 0644); },
       VaultError::unsafe_permissions},
      {"vault directory readable by others",
       [](const TempDir& r) { ::chmod(vault_dir(r).c_str(), 0755); },
       VaultError::unsafe_permissions},
      {"stray subdirectory",
       [](const TempDir& r) {
         // The private mode keeps the permission check from failing first. The entry is refused
         // for being there at all.
         std::filesystem::create_directory(vault_dir(r) / "extra");
         ::chmod((vault_dir(r) / "extra").c_str(), 0700);
       },
       VaultError::unsafe_path},
      {"master.key is a link",
       [](const TempDir& r) {
         // The link leads to the original, valid key, so it is the link itself that is refused and
         // not what it points to. The directory case below works the same way.
         std::filesystem::rename(vault_dir(r) / "master.key", r / "outside.key");
         std::filesystem::create_symlink(r / "outside.key", vault_dir(r) / "master.key");
       },
       VaultError::unsafe_path},
      {"vault directory is a link",
       [](const TempDir& r) {
         std::filesystem::rename(vault_dir(r), r / "elsewhere");
         std::filesystem::create_directory_symlink(r / "elsewhere", vault_dir(r));
       },
       VaultError::unsafe_path},
      {"empty vault directory",
       [](const TempDir& r) {
         // The directory exists with the right mode but holds nothing. This must count as a vault
         // that lost its key, not as a place to create a new one.
         std::filesystem::remove_all(vault_dir(r));
         std::filesystem::create_directory(vault_dir(r));
         ::chmod(vault_dir(r).c_str(), 0700);
       },
       VaultError::missing_master_key},
      {"later schema version",
       [](const TempDir& r) { RawDb(db_path(r)).exec("PRAGMA user_version=5"); },
       VaultError::unsupported_format},
      {"foreign application id",
       [](const TempDir& r) { RawDb(db_path(r)).exec("PRAGMA application_id=42"); },
       VaultError::unsupported_format},
      {"header tampered",
       [](const TempDir& r) {
         // The zeros keep the ciphertext at its original length, so the decryption check has to
         // catch the change, not a length check.
         RawDb(db_path(r)).exec("UPDATE vault_header SET ciphertext=zeroblob(length(ciphertext))");
       },
       VaultError::invalid_master_key},
      {"header missing",
       [](const TempDir& r) { RawDb(db_path(r)).exec("DELETE FROM vault_header"); },
       VaultError::storage_io},
      {"database is not SQLite",
       [&](const TempDir& r) {
         // The side files go first, so that SQLite meets nothing but the 8192 bytes written next.
         remove_database(r);
         put(db_path(r), std::string(8192, 'z'));
       },
       VaultError::corrupt_vault},
  };
  for (const auto& c : cases) {
    TempDir root;
    create_vault(root);
    c.damage(root);
    auto opened = Vault::open(root.path());
    ASSERT_FALSE(opened) << c.label;
    EXPECT_EQ(opened.error(), c.expected) << c.label << ": got " << serialized_name(opened.error());
    // A damaged vault is never repaired or recreated behind the user's back.
    if (c.label == "empty vault directory") {
      // A failed open must not have written anything into the directory either.
      EXPECT_TRUE(std::filesystem::is_empty(vault_dir(root)));
    }
  }
}

// The leftover has the name and contents of a creation that was interrupted after part of the key
// was written.
TEST(VaultOpenTest, StaleStagingDirectoryIsLeftAloneAndANewVaultIsMade) {
  TempDir root;
  const auto stale = root / ".secret-vault-init-00000000000000000000000000000000";
  std::filesystem::create_directory(stale);
  ::chmod(stale.c_str(), 0700);
  put(stale / "master.key", "partial");
  create_vault(root);
  EXPECT_TRUE(std::filesystem::exists(vault_dir(root) / "master.key"));
  EXPECT_EQ(slurp(stale / "master.key"), "partial");
  size_t staging = 0;
  for (const auto& n : names_in(root.path()))
    staging += n.starts_with(".secret-vault-init-") ? 1u : 0u;
  // Only the stale directory is counted, so creating the new vault left no staging directory of
  // its own.
  EXPECT_EQ(staging, 1u);
}

// ---- upgrades from hand-made databases of earlier versions ----

// Builds root/secret-vault as a vault of schema `version` would have left it: scopes in a plain
// (not STRICT) table before version 2, no import tables before 3, no receipts before 4.
void make_legacy_vault(const TempDir& root, int version) {
  // Tables and rows are written by hand, but the key file and the ciphertexts come from the real
  // crypto code, so an upgraded vault can actually decrypt them.
  const auto dir = vault_dir(root);
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  auto key = crypto::VaultKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(filesystem::write_private_new(dir / "master.key", key->file_bytes()));
  // The raw connection does not create files, so an empty one with private permissions has to
  // exist first. SQLite treats an empty file as a new database.
  ASSERT_TRUE(filesystem::write_private_new(db_path(root), {}));
  RawDb db(db_path(root));
  db.exec("PRAGMA application_id=1129141809;PRAGMA user_version=" + std::to_string(version));
  db.exec(
      "CREATE TABLE vault_header(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
      "vault_id BLOB NOT NULL,nonce BLOB NOT NULL,ciphertext BLOB NOT NULL)");
  db.exec(std::string("CREATE TABLE secret_scopes(kind TEXT NOT NULL,id TEXT NOT NULL,"
                      "revision INTEGER NOT NULL,deleted INTEGER NOT NULL DEFAULT 0,"
                      "PRIMARY KEY(kind,id))") +
          (version >= 2 ? " STRICT" : ""));
  db.exec(
      "CREATE TABLE secrets(scope_kind TEXT NOT NULL,scope_id TEXT NOT NULL,name TEXT NOT NULL,"
      "nonce BLOB NOT NULL CHECK(length(nonce)=12),ciphertext BLOB NOT NULL,description TEXT,"
      "created_at TEXT NOT NULL,updated_at TEXT NOT NULL,revision INTEGER NOT NULL "
      "CHECK(revision>0),last_validated_at TEXT,validated_model TEXT,"
      "PRIMARY KEY(scope_kind,scope_id,name),FOREIGN KEY(scope_kind,scope_id) REFERENCES "
      "secret_scopes(kind,id)) STRICT");
  // The view joins the scopes table, so an upgrade that rebuilds that table must leave the view in
  // working order. It covers projects that are not deleted.
  db.exec(
      "CREATE VIEW project_secret_metadata_v1 AS SELECT s.scope_id AS project_id,s.name AS key,"
      "s.description,s.created_at,s.updated_at,s.revision,sc.revision AS scope_revision FROM "
      "secrets s JOIN secret_scopes sc ON sc.kind=s.scope_kind AND sc.id=s.scope_id WHERE "
      "s.scope_kind='project' AND sc.deleted=0");
  if (version >= 3) {
    db.exec(
        "CREATE TABLE import_environment_operations(project_id TEXT NOT NULL,operation_id TEXT "
        "NOT NULL,import_ref TEXT NOT NULL,authority_ref TEXT NOT NULL,prior_revision INTEGER NOT "
        "NULL,state TEXT NOT NULL,nonce BLOB NOT NULL,ciphertext BLOB NOT NULL,PRIMARY "
        "KEY(project_id,operation_id)) STRICT;"
        "CREATE INDEX import_environment_pending ON import_environment_operations(state,"
        "import_ref);"
        "CREATE TABLE import_environment_blanks(project_id TEXT NOT NULL,name TEXT NOT NULL,"
        "PRIMARY KEY(project_id,name)) STRICT;"
        "CREATE TABLE import_environment_unissued(operation_id TEXT PRIMARY KEY,project_id TEXT "
        "NOT NULL,nonce BLOB NOT NULL,ciphertext BLOB NOT NULL) STRICT;"
        "INSERT INTO import_environment_blanks VALUES('p1','EMPTY')");
  }
  // The header is the known text sealed under this fixed scope, name and revision. Opening
  // decrypts it to check the key, so a different binding here would make the vault look as if it
  // had the wrong key.
  auto header =
      key->encrypt(SecretScope::provider("openai"), "vault-header", 1, schema::kKeyCheckText);
  db.exec("INSERT INTO vault_header VALUES(1," + blob(key->vault_id()) + "," + blob(header->nonce) +
          "," + blob(header->ciphertext) + ")");
  // One live project at revision 3, one deleted project and one provider, so the upgrade has both
  // kinds of project state to carry over. The rows come before the secrets that refer to them.
  db.exec(
      "INSERT INTO secret_scopes VALUES('project','p1',3,0),('project','gone',2,1),"
      "('provider','openai',1,0)");
  auto add = [&](const SecretScope& scope, const std::string& name, std::int64_t rev,
                 const std::string& value) {
    // The scope, name and revision used for sealing must equal those stored in the row, or the
    // value cannot be read back.
    auto sealed = key->encrypt(scope, name, rev, value);
    db.exec(
        "INSERT INTO secrets(scope_kind,scope_id,name,nonce,ciphertext,created_at,updated_at,"
        "revision) VALUES('" +
        std::string(scope.kind_text()) + "','" + scope.id() + "','" + name + "'," +
        blob(sealed->nonce) + "," + blob(sealed->ciphertext) +
        ",'2024-01-01T00:00:00Z','2024-01-02T00:00:00Z'," + std::to_string(rev) + ")");
  };
  add(SecretScope::project("p1"), "TOKEN", 3, "token-value");
  // Its revision 1 lies below the project's 3, as for a secret that later writes to the project
  // did not touch.
  add(SecretScope::project("p1"), "OLDER", 1, "older-value");
  add(SecretScope::provider("openai"), "api_key", 1, "sk-legacy");
}

TEST(VaultUpgradeTest, EachEarlierVersionIsUpgradedKeepingEveryRow) {
  for (int version : {1, 2, 3}) {
    // Adds the starting version to every failure message in this pass of the loop.
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir root;
    make_legacy_vault(root, version);
    {
      auto vault = Vault::open(root.path());
      ASSERT_TRUE(vault) << serialized_name(vault.error());
      auto listed = vault->list(SecretScope::project("p1"));
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->revision, 3);
      ASSERT_EQ(listed->secrets.size(), 2u);
      auto token = vault->get(SecretScope::project("p1"), "TOKEN");
      ASSERT_TRUE(token && *token);
      EXPECT_TRUE((*token)->value.equals("token-value"));
      auto api = vault->get(SecretScope::provider("openai"), "api_key");
      ASSERT_TRUE(api && *api);
      EXPECT_TRUE((*api)->value.equals("sk-legacy"));
      // The tombstone has to survive the upgrade, otherwise a deleted project would come back as
      // an empty one.
      EXPECT_EQ(vault->list(SecretScope::project("gone")).error(), VaultError::project_deleted);
      // The blank exists only in databases built as version 3, the first with a table for it.
      if (version >= 3) {
        auto subset = vault->materialize_project_subset("p1", 3, {"EMPTY", "TOKEN"});
        ASSERT_TRUE(subset);
        EXPECT_TRUE(subset->at("EMPTY").empty());
      }
      // The upgraded store takes new writes and receipts.
      auto captured = vault->save_capture("p1", "req-1", {}, std::vector<std::string>{"TOKEN"}, 3);
      ASSERT_TRUE(captured) << serialized_name(captured.error());
      ASSERT_TRUE(vault->save(SecretScope::project("p1"), input("NEW_KEY", "new")));
    }
    RawDb db(db_path(root));
    EXPECT_EQ(db.integer("PRAGMA user_version"), 4);
    // Version 1 made this table without STRICT, so its definition must have been replaced, while
    // version 2 and later already had it.
    EXPECT_NE(db.text("SELECT sql FROM sqlite_schema WHERE name='secret_scopes'").find("STRICT"),
              std::string::npos);
    // Four tables, one index and one view make six. The schema table lists them all by name,
    // whichever version they were added in.
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_schema WHERE name IN "
                         "('secret_capture_receipts','import_environment_operations',"
                         "'import_environment_blanks','import_environment_unissued',"
                         "'import_environment_pending','project_secret_metadata_v1')"),
              6);
    EXPECT_EQ(db.integer("SELECT count(*) FROM secret_scopes"), 3);
    EXPECT_EQ(db.integer("SELECT deleted FROM secret_scopes WHERE id='gone'"), 1);
    // TOKEN, OLDER and NEW_KEY. The provider's secret is stored but does not belong to a project.
    EXPECT_EQ(db.integer("SELECT count(*) FROM project_secret_metadata_v1"), 3);
    db.exec("PRAGMA foreign_keys=ON");
    // The check returns one row for every broken reference, so an empty text means that each
    // secret still has its scope.
    EXPECT_EQ(db.text("PRAGMA foreign_key_check"), "");
  }
}

// ---- every element of the associated data binds a stored value ----

TEST(VaultTamperTest, ValueMovedAwayFromItsBindingIsUnreadable) {
  struct Case {
    std::string label;
    SecretScope scope;  // where the tampered row is read from
    std::string name;
    // Gets a raw connection to the closed vault and moves or replaces the sealed row. The scope
    // and name above say where the test then looks for it.
    std::function<void(const TempDir&, RawDb&)> tamper;
  };
  const Case cases[] = {
      {"vault identifier", SecretScope::provider("openai"), "api_key",
       [](const TempDir&, RawDb& db) {
         // The same row sealed by another vault, at the same scope, name and revision.
         TempDir other;
         {
           // A first save in a new vault also gets revision 1, so the foreign row differs from the
           // local one only in the vault it was sealed for, apart from its value.
           auto vault = Vault::open(other.path());
           ASSERT_TRUE(vault->save(SecretScope::provider("openai"), input("api_key", "theirs")));
         }
         RawDb theirs(db_path(other));
         // The bytes travel as hex text, which can be placed in the X'...' literals of the update.
         const auto nonce = theirs.text("SELECT hex(nonce) FROM secrets");
         const auto ct = theirs.text("SELECT hex(ciphertext) FROM secrets");
         db.exec("UPDATE secrets SET nonce=X'" + nonce + "',ciphertext=X'" + ct +
                 "' WHERE name='api_key'");
       }},
      {"scope kind", SecretScope::connection("openai"), "api_key",
       [](const TempDir&, RawDb& db) {
         // The scope row is added first, so that the moved secret has a valid parent and the
         // listing works. What remains wrong is the scope kind the value was sealed with.
         db.exec(
             "INSERT INTO secret_scopes(kind,id,revision) VALUES('connection','openai',1);"
             "UPDATE secrets SET scope_kind='connection' WHERE name='api_key'");
       }},
      {"scope identifier", SecretScope::provider("gemini"), "api_key",
       [](const TempDir&, RawDb& db) {
         // Same kind but another identifier, again with its own scope row.
         db.exec(
             "INSERT INTO secret_scopes(kind,id,revision) VALUES('provider','gemini',1);"
             "UPDATE secrets SET scope_id='gemini' WHERE name='api_key'");
       }},
      {"name", SecretScope::provider("openai"), "other_key",
       [](const TempDir&, RawDb& db) {
         db.exec("UPDATE secrets SET name='other_key' WHERE name='api_key'");
       }},
      {"revision", SecretScope::provider("openai"), "api_key",
       [](const TempDir&, RawDb& db) {
         // Scope and secret are raised together, so the rows agree with each other. Only the
         // sealed value still carries revision 1.
         db.exec("UPDATE secret_scopes SET revision=2;UPDATE secrets SET revision=2");
       }},
  };
  for (const auto& c : cases) {
    TempDir root;
    {
      auto vault = Vault::open(root.path());
      ASSERT_TRUE(vault);
      // Sealed for provider openai, name api_key and revision 1. Each case changes one part of
      // that binding, or swaps in a row bound to another vault.
      ASSERT_TRUE(vault->save(SecretScope::provider("openai"), input("api_key", "mine")));
    }
    {
      RawDb db(db_path(root));
      c.tamper(root, db);
    }
    auto vault = Vault::open(root.path());
    // Opening still succeeds, because the header is untouched and stored values are not checked
    // until they are read.
    ASSERT_TRUE(vault) << c.label;
    auto read = vault->get(c.scope, c.name);
    ASSERT_FALSE(read) << c.label;
    // A failed decryption is reported as damage. It must not look like a missing secret, which
    // would be a successful empty answer.
    EXPECT_EQ(read.error(), VaultError::corrupt_vault) << c.label;
    // Metadata never decrypts, so it still answers.
    auto meta = vault->metadata(c.scope, c.name);
    // The row is found under its new place, which shows that the read above failed on the value
    // and not on the lookup.
    ASSERT_TRUE(meta && *meta) << c.label;
    EXPECT_TRUE(vault->list(c.scope)) << c.label;
  }
}

}  // namespace
}  // namespace caldermoss::secret_vault
