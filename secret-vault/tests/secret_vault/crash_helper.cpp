// Test helper: runs one vault operation in its own process, and can die by SIGKILL just before
// the n-th write, sync, truncate or delete that SQLite makes, so a test can look at every state a
// crash could leave behind.
//
//   crash_helper hold <root>                       open, print "ready", wait for stdin to close
//   crash_helper save <root> <name> <value> <n>    open, save (project "p1"), close
//   crash_helper create <root> <n>                 open a new vault, close
//   crash_helper import-commit <root> <n>          open, commit the shared import operation, close
//
// With n = 0 nothing is killed and the number of counted operations is printed.

#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "import_fixture.hpp"
#include "secret_vault/vault.hpp"

namespace {

// The VFS that was the default before the shim; it does the actual file work. install_shim sets it
// before a vault is opened through the shim.
sqlite3_vfs* g_base = nullptr;
// While this is false, operations pass through uncounted, so opening an existing vault does not
// shift the numbering of the operation under test.
bool g_armed = false;
long g_count = 0;
// Counts from 1; 0 turns killing off and leaves only the counting.
long g_kill_at = 0;

// Runs before the real call, so with g_kill_at = 3 operations 1 and 2 have reached the base VFS
// and the third never starts. SIGKILL cannot be caught, so no destructor or SQLite cleanup runs
// after it.
void checkpoint() {
  if (!g_armed)
    return;
  ++g_count;
  if (g_kill_at > 0 && g_count == g_kill_at)
    std::raise(SIGKILL);
}

// SQLite only knows the sqlite3_file at the start, so base must stay the first member for the
// casts in real() and shim_open to hold.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<ShimFile*>(f)->real;
}

// Frees nothing of its own: the real file lives in the same SQLite allocation, right behind the
// ShimFile.
int shim_close(sqlite3_file* f) {
  return real(f)->pMethods->xClose(real(f));
}
int shim_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), p, n, off);
}
int shim_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  checkpoint();
  return real(f)->pMethods->xWrite(real(f), p, n, off);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) {
  checkpoint();
  return real(f)->pMethods->xTruncate(real(f), size);
}
int shim_sync(sqlite3_file* f, int flags) {
  checkpoint();
  return real(f)->pMethods->xSync(real(f), flags);
}
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int shim_lock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xLock(real(f), level);
}
int shim_unlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}
int shim_check_reserved(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int shim_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int shim_sector_size(sqlite3_file* f) {
  return real(f)->pMethods->xSectorSize(real(f));
}
int shim_device(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int shim_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void shim_shm_barrier(sqlite3_file* f) {
  real(f)->pMethods->xShmBarrier(real(f));
}
int shim_shm_unmap(sqlite3_file* f, int del) {
  return real(f)->pMethods->xShmUnmap(real(f), del);
}
int shim_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int shim_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), off, p);
}

// The entries are positional and must follow the order of sqlite3_io_methods. Version 3 tells
// SQLite that the shared-memory and fetch entries are present too. Only write, truncate and sync
// pass through checkpoint here.
const sqlite3_io_methods kShimMethods = {
    3,
    shim_close,
    shim_read,
    shim_write,
    shim_truncate,
    shim_sync,
    shim_file_size,
    shim_lock,
    shim_unlock,
    shim_check_reserved,
    shim_file_control,
    shim_sector_size,
    shim_device,
    shim_shm_map,
    shim_shm_lock,
    shim_shm_barrier,
    shim_shm_unmap,
    shim_fetch,
    shim_unfetch,
};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  // The real file starts just past the shim, in the extra room that install_shim asks for through
  // szOsFile.
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  const int rc = g_base->xOpen(g_base, name, shim->real, flags, out_flags);
  // A null pMethods tells SQLite that the file is not open, so it will not call xClose on it.
  shim->base.pMethods = (rc == SQLITE_OK && shim->real->pMethods) ? &kShimMethods : nullptr;
  return rc;
}

// Hands on g_base instead of the shim, so the base method gets its own VFS object.
int shim_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  checkpoint();
  return g_base->xDelete(g_base, name, sync_dir);
}

sqlite3_vfs g_shim{};

// Must run before Vault::open, because a connection picks its VFS when it is opened. Copying the
// base keeps its other methods as they are; only open and delete are replaced.
void install_shim() {
  g_base = sqlite3_vfs_find(nullptr);
  g_shim = *g_base;
  g_shim.zName = "crash-shim";
  // SQLite allocates this many bytes per file: the shim first, then whatever the base VFS needs.
  g_shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_base->szOsFile;
  g_shim.pNext = nullptr;
  g_shim.xOpen = shim_open;
  g_shim.xDelete = shim_delete;
  // The 1 makes the shim the default, so connections that name no VFS go through it.
  sqlite3_vfs_register(&g_shim, 1);
}

// Exit status 2 keeps a vault error apart from 64, a bad command line.
int fail_with(caldermoss::secret_vault::VaultError e) {
  std::cout << "error " << caldermoss::secret_vault::serialized_name(e) << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return 64;
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  // Handled before install_shim, so this mode runs on the normal VFS. The vault is a local that
  // lives until the return, so it stays open while the loop waits.
  if (mode == "hold") {
    auto vault = caldermoss::secret_vault::Vault::open(root);
    if (!vault)
      return fail_with(vault.error());
    std::cout << "ready" << std::endl;
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }

  install_shim();
  if (mode == "save" && argc == 6) {
    g_kill_at = std::atol(argv[5]);
    {
      // The inner block destroys the vault while g_armed is still true, so operations made on
      // closing are counted and can be killed too.
      auto vault = caldermoss::secret_vault::Vault::open(root);
      if (!vault)
        return fail_with(vault.error());
      g_armed = true;
      auto saved =
          vault->save(caldermoss::secret_vault::SecretScope::project("p1"),
                      caldermoss::secret_vault::SecretInput(
                          argv[3], caldermoss::secret_vault::SecretValue::copy_of(argv[4])));
      if (!saved)
        return fail_with(saved.error());
    }
  } else if (mode == "import-commit" && argc == 4) {
    g_kill_at = std::atol(argv[3]);
    {
      auto vault = caldermoss::secret_vault::Vault::open(root);
      if (!vault)
        return fail_with(vault.error());
      g_armed = true;
      auto receipt =
          vault->commit_import_environment(caldermoss::secret_vault::testing::import_commit());
      if (!receipt)
        return fail_with(receipt.error());
    }
  } else if (mode == "create" && argc == 4) {
    g_kill_at = std::atol(argv[3]);
    // Armed before the open, unlike the other modes, because here creating the vault is itself the
    // operation under test.
    g_armed = true;
    auto vault = caldermoss::secret_vault::Vault::open(root);
    if (!vault)
      return fail_with(vault.error());
  } else {
    return 64;
  }
  g_armed = false;
  // Reached only if no kill happened: the number was 0 or larger than the count.
  std::cout << "operations " << g_count << std::endl;
  return 0;
}
