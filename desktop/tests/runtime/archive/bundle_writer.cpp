/*
 * Builds bundle archives in memory, and manifests to go with them, so that a test can pair a tar
 * stream with whatever claims it likes. Entries pass through write_tar, which collects
 * libarchive's output in one string; the windowed variant takes that tar uncompressed and runs
 * zstd over it directly. Records can be derived from the same entries, and manifest_for joins them
 * with the digest and size of the finished bytes, so the archive has to exist before its manifest.
 */
#include "bundle_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "digest/digest.hpp"

namespace caldermoss::runtime::test_bundle {

TarEntry file(std::string path, std::string data, unsigned mode) {
  return {TarEntry::Type::file, std::move(path), std::move(data), {}, mode};
}
TarEntry directory(std::string path) {
  return {TarEntry::Type::directory, std::move(path), {}, {}, 0755};
}
TarEntry symlink(std::string path, std::string target) {
  return {TarEntry::Type::symlink, std::move(path), {}, std::move(target), 0777};
}
TarEntry hardlink(std::string path, std::string names) {
  return {TarEntry::Type::hardlink, std::move(path), {}, std::move(names), 0644};
}

namespace {

// libarchive takes the return value as the number of bytes consumed, so returning the full length
// means no block is offered twice.
la_ssize_t append(struct archive*, void* out, const void* buffer, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// ARCHIVE_WARN itself passes, so an entry written with a warning stays in the stream;
// ARCHIVE_FAILED and ARCHIVE_FATAL lie below it and throw.
void check(int rc, struct archive* writer) {
  if (rc < ARCHIVE_WARN)
    throw std::runtime_error(archive_error_string(writer));
}

// A filter other than zstd or gzip adds no compression, which is how zstd_with_window gets a plain
// tar.
std::string write_tar(const std::vector<TarEntry>& entries, int filter) {
  // Declared before the writer so that it outlives it: when an exception unwinds,
  // archive_write_free may still close the stream and call append.
  std::string out;
  std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(),
                                                                   archive_write_free);
  check(archive_write_set_format_pax_restricted(writer.get()), writer.get());
  if (filter == ARCHIVE_FILTER_ZSTD)
    check(archive_write_add_filter_zstd(writer.get()), writer.get());
  else if (filter == ARCHIVE_FILTER_GZIP)
    check(archive_write_add_filter_gzip(writer.get()), writer.get());
  // A last block of 1 byte turns off padding, so the string ends where the stream does.
  check(archive_write_set_bytes_in_last_block(writer.get(), 1), writer.get());
  check(archive_write_open(writer.get(), &out, nullptr, append, nullptr), writer.get());
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_copy_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    // A fixed time keeps the clock out of the entry headers.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.type) {
      case TarEntry::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_copy_symlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Type::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_copy_hardlink(entry.get(), e.link.c_str());
        // A hard link carries only the name of an earlier entry; the contents belong to that
        // entry, so no body follows.
        archive_entry_set_size(entry.get(), 0);
        break;
      case TarEntry::Type::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    check(archive_write_header(writer.get(), entry.get()), writer.get());
    if (e.type == TarEntry::Type::file && !e.data.empty() &&
        archive_write_data(writer.get(), e.data.data(), e.data.size()) < 0)
      throw std::runtime_error(archive_error_string(writer.get()));
  }
  // Closing flushes the end of the archive and the filter's last bytes into out, so it must come
  // before the return. The deleter would discard the error code.
  check(archive_write_close(writer.get()), writer.get());
  return out;
}

}  // namespace

std::string tar_bytes(const std::vector<TarEntry>& entries, Compression compression) {
  return write_tar(entries,
                   compression == Compression::zstd ? ARCHIVE_FILTER_ZSTD : ARCHIVE_FILTER_GZIP);
}

std::string zstd_with_window(const std::vector<TarEntry>& entries, int window_log) {
  std::string tar = write_tar(entries, ARCHIVE_FILTER_NONE);
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(tar.size()) + 1024, '\0');
  ZSTD_inBuffer in{tar.data(), tar.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Streamed in two steps so the frame declares the window rather than the content size.
  ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_continue);
  // ZSTD_e_end returns how much is left to flush, so zero marks a finished frame. Both steps
  // advance the same o.pos.
  while (ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_end) != 0) {
  }
  out.resize(o.pos);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  return *digest::sha256_hex(bytes);
}

contracts::RuntimeFile regular_record(const std::string& path, const std::string& data,
                                      bool executable) {
  return {"regular", path, sha256_hex(data), data.size(), executable, std::nullopt};
}

// The digest covers the target text, since a link has no contents; the size is therefore 0.
contracts::RuntimeFile symlink_record(const std::string& path, const std::string& target) {
  return {"symlink", path, sha256_hex(target), 0, false, target};
}

// Records keep the order of the entries. After file "rt/a", a hard link "rt/b" naming "rt/a" gets
// a copy of its record with only the path changed. Directories, fifos and hard links whose name
// has not appeared earlier get none.
std::vector<contracts::RuntimeFile> records_of(const std::vector<TarEntry>& entries) {
  std::map<std::string, contracts::RuntimeFile> by_path;
  std::vector<contracts::RuntimeFile> out;
  for (const auto& e : entries) {
    // Any execute bit counts: 0755 & 0111 is non-zero, 0644 & 0111 is zero.
    if (e.type == TarEntry::Type::file)
      out.push_back(regular_record(e.path, e.data, (e.mode & 0111) != 0));
    else if (e.type == TarEntry::Type::symlink)
      out.push_back(symlink_record(e.path, e.link));
    else if (e.type == TarEntry::Type::hardlink && by_path.count(e.link)) {
      auto record = by_path.at(e.link);
      record.path = e.path;
      out.push_back(record);
    } else {
      continue;
    }
    // Stored under its own path, so a later hard link may name an earlier one. A repeated path
    // replaces the map entry, while both records stay in out.
    by_path[e.path] = out.back();
  }
  return out;
}

// Nothing here compares files with bytes, so a test can make the two disagree.
contracts::RuntimeBundleManifest manifest_for(std::vector<contracts::RuntimeFile> files,
                                              const std::string& bytes,
                                              const std::string& file_name) {
  contracts::RuntimeBundleManifest manifest;
  manifest.kind = "caldermoss_runtime_bundle_manifest";
  manifest.schema_version = 1;
  manifest.archive = {file_name, sha256_hex(bytes), bytes.size(), 0};
  contracts::RuntimeComponent component;
  component.id = "artifact-python";
  component.root = "rt";
  component.files = std::move(files);
  manifest.components.push_back(std::move(component));
  manifest.environment.cache_roots = {"rt/cache"};
  return manifest;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // This one test also catches a failed open, because writing to an unopened stream sets its
  // failure state.
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

}  // namespace caldermoss::runtime::test_bundle
