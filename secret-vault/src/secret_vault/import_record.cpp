/*
 * Converts import records and fences to JSON text and back, and derives a record's state from what
 * it holds. Writing goes through Writer, which escapes strings and collects the text in a
 * SecretBuffer; one string that is not UTF-8 makes the whole result empty. Reading parses with
 * strict options and then takes the members one by one, stopping at the first error. The member
 * names in the put_ and write_ functions must stay in step with those in the read_ functions,
 * because unknown members are refused.
 */
#include "secret_vault/detail/import_record.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::secret_vault::detail {
namespace {

// Appends JSON text to memory that is zeroed when released, so a record's plaintext never sits
// in an ordinary string.
class Writer {
 public:
  // Sized up front, not merely reserved: append writes into existing bytes, and finish cuts off
  // the unused tail. Too small an estimate only costs a regrowth.
  explicit Writer(std::size_t reserve) { out_.resize(reserve); }

  // Does no escaping, so it is meant for JSON punctuation; data has to go through string().
  void raw(std::string_view s) { append(s); }
  // The first member of each object must pass true, or the object would open with a comma. The
  // name is not escaped either and must be plain text.
  void name(std::string_view member, bool first = false) {
    if (!first)
      append(",");
    append("\"");
    append(member);
    append("\":");
  }
  void integer(std::int64_t n) { append(std::to_string(n)); }
  void null() { append("null"); }

  // Copies unescaped stretches whole and breaks only at bytes that need an escape. For a"b the
  // quote at index 1 flushes "a", adds the escape and moves run to 2; the tail "b" is added after
  // the loop. Invalid UTF-8 appends nothing and marks the writer as failed, so callers may carry
  // on and learn of it from finish().
  void string(std::string_view s) {
    if (!text::is_valid_utf8(s)) {
      ok_ = false;
      return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    append("\"");
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      const char* escape = nullptr;
      // The last byte stays zero: append takes the escape as a C string and needs the terminator.
      char u[7] = {'\\', 'u', '0', '0', 0, 0, 0};
      switch (s[i]) {
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        case '\b':
          escape = "\\b";
          break;
        case '\t':
          escape = "\\t";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\f':
          escape = "\\f";
          break;
        case '\r':
          escape = "\\r";
          break;
        default:
          if (b < 0x20) {
            u[4] = kHex[b >> 4];
            u[5] = kHex[b & 0xf];
            escape = u;
          }
      }
      if (escape == nullptr)
        continue;
      // The pending stretch must go out before the escape to keep the order; run then skips the
      // escaped byte.
      append(s.substr(run, i - run));
      append(escape);
      run = i + 1;
    }
    append(s.substr(run));
    append("\"");
  }
  void optional_string(const std::optional<std::string>& s) {
    if (s)
      string(*s);
    else
      null();
  }
  void strings(const std::vector<std::string>& list) {
    append("[");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0)
        append(",");
      string(list[i]);
    }
    append("]");
  }

  // Consumes the writer, as the buffer is moved out. An empty result means some string was not
  // valid UTF-8.
  std::optional<secret::SecretBuffer> finish() && {
    if (!ok_)
      return std::nullopt;
    out_.resize(size_);
    return std::move(out_);
  }

 private:
  void append(std::string_view s) {
    // At least doubles, so many small pieces cause few moves. With 256 bytes and 250 used, a piece
    // of 10 grows the buffer to 512; a piece of 1000 grows it to 1250.
    if (size_ + s.size() > out_.size())
      out_.resize(std::max(out_.size() * 2, size_ + s.size()));
    for (std::size_t i = 0; i < s.size(); ++i)
      out_.bytes()[size_ + i] = static_cast<std::byte>(s[i]);
    size_ += s.size();
  }

  secret::SecretBuffer out_;
  // Bytes written so far; what lies beyond them in out_ is padding until finish() trims it.
  std::size_t size_ = 0;
  // Once false it stays false, so one bad string spoils the whole text.
  bool ok_ = true;
};

// Writes the members without braces; put_scope_object adds them.
void put_scope(Writer& w, const ImportEnvironmentScope& s) {
  w.name("importRef", true);
  w.string(s.import_ref);
  w.name("projectId");
  w.string(s.project_id);
  w.name("operationId");
  w.string(s.operation_id);
  w.name("authorityRef");
  w.string(s.authority_ref);
  w.name("snapshotProofRef");
  w.string(s.snapshot_proof_ref);
  w.name("submissionRef");
  w.string(s.submission_ref);
  w.name("expectedRevision");
  w.integer(s.expected_revision);
}

void put_scope_object(Writer& w, const ImportEnvironmentScope& s) {
  w.raw("{");
  put_scope(w, s);
  w.raw("}");
}

void put_receipt(Writer& w, const ImportEnvironmentReceipt& r) {
  w.raw("{");
  w.name("scope", true);
  put_scope_object(w, r.scope);
  w.name("intent");
  w.string(r.intent);
  w.name("receiptRef");
  w.string(r.receipt_ref);
  w.name("priorRevision");
  w.integer(r.prior_revision);
  w.name("revision");
  w.integer(r.revision);
  w.name("savedKeys");
  w.strings(r.saved_keys);
  w.name("reusedKeys");
  w.strings(r.reused_keys);
  w.name("blankKeys");
  w.strings(r.blank_keys);
  w.name("committedAt");
  w.string(r.committed_at);
  w.raw("}");
}

void put_abort(Writer& w, const ImportEnvironmentAbort& a) {
  w.raw("{");
  w.name("scope", true);
  put_scope_object(w, a.scope);
  w.name("binding");
  w.string(a.binding);
  w.name("intent");
  // Written as null for an abort without an intent, which read_abort turns back into an empty
  // optional.
  w.optional_string(a.intent);
  w.name("attestationRef");
  w.string(a.attestation_ref);
  w.name("checkedAt");
  w.string(a.checked_at);
  w.raw("}");
}

// Copies the text into an ordinary string that is not wiped, so it suits scopes and fences, which
// hold no staged values. Stored records return the buffer itself.
std::optional<std::string> to_plain(std::optional<secret::SecretBuffer> buffer) {
  if (!buffer)
    return std::nullopt;
  return std::string(buffer->reveal());
}

// ---- reading ----

using json::ObjectReader;
using json::ReadError;

// Eight MiB of values escaped sixfold is 48 MiB, which leaves as much again for keys, binding and
// proofs. The records written here nest three levels deep at most, as in record, receipt, scope.
constexpr json::ReadOptions kReadOptions{
    // Values may reach 8 MiB and escaping can make them six times longer.
    .max_bytes = 96u * 1024u * 1024u,
    .max_depth = 8,
    .unknown_members = json::UnknownMembers::reject,
    .duplicate_members = json::DuplicateMembers::reject,
    .numbers = json::Numbers::integers_only,
};

// Zeroes every string of a parsed document when it goes away: a record's strings include the
// staged values.
class WipedValue {
 public:
  explicit WipedValue(json::Value v) : value_(std::move(v)) {}
  // With copying deleted there is no implicit move either, so the parsed text stays with one owner
  // until it is wiped.
  WipedValue(const WipedValue&) = delete;
  WipedValue& operator=(const WipedValue&) = delete;
  ~WipedValue() { wipe(value_); }
  const json::Value& get() const { return value_; }

 private:
  // Walks objects and arrays down to their strings. Numbers, booleans and nulls are left as they
  // are.
  static void wipe(json::Value& v) {
    if (v.is_string()) {
      auto& s = v.get_ref<std::string&>();
      OPENSSL_cleanse(s.data(), s.size());
    } else if (v.is_structured()) {
      for (auto& child : v)
        wipe(child);
    }
  }
  json::Value value_;
};

// T appears only in the return type and cannot be deduced, so each call has to name it.
template <class T>
std::expected<T, ReadError> fail(ReadError e) {
  return std::unexpected(std::move(e));
}

std::expected<std::vector<std::string>, ReadError> strings(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(array, r.array(name));
  return array.strings();
}

std::expected<ImportEnvironmentScope, ReadError> read_scope(ObjectReader r) {
  ImportEnvironmentScope s;
  struct Text {
    std::string_view name;
    std::string* out;
  };
  // Pairs each member name with the field it fills, so a new text member needs one entry here and
  // one in put_scope.
  const Text texts[] = {{"importRef", &s.import_ref},
                        {"projectId", &s.project_id},
                        {"operationId", &s.operation_id},
                        {"authorityRef", &s.authority_ref},
                        {"snapshotProofRef", &s.snapshot_proof_ref},
                        {"submissionRef", &s.submission_ref}};
  for (const auto& t : texts) {
    auto v = r.string(t.name);
    if (!v)
      return fail<ImportEnvironmentScope>(std::move(v.error()));
    *t.out = std::move(*v);
  }
  auto revision = r.i64("expectedRevision");
  if (!revision)
    return fail<ImportEnvironmentScope>(std::move(revision.error()));
  s.expected_revision = *revision;
  // Comes after the last member is taken, so that anything else in the object counts as unknown.
  if (auto done = r.finish(); !done)
    return fail<ImportEnvironmentScope>(std::move(done.error()));
  return s;
}

std::expected<ImportEnvironmentScope, ReadError> scope_member(ObjectReader& r,
                                                              std::string_view name) {
  auto object = r.object(name);
  if (!object)
    return fail<ImportEnvironmentScope>(std::move(object.error()));
  return read_scope(std::move(*object));
}

// Each step runs only if the one before succeeded and otherwise passes its error along, so testing
// the last one covers all nine. If "priorRevision" is missing, its error travels through revision,
// saved, reused and blank into at.
std::expected<ImportEnvironmentReceipt, ReadError> read_receipt(ObjectReader r) {
  ImportEnvironmentReceipt out;
  auto scope = scope_member(r, "scope");
  auto intent = scope ? r.string("intent") : std::unexpected(scope.error());
  auto ref = intent ? r.string("receiptRef") : std::unexpected(intent.error());
  auto prior = ref ? r.i64("priorRevision") : std::unexpected(ref.error());
  auto revision = prior ? r.i64("revision") : std::unexpected(prior.error());
  auto saved = revision ? strings(r, "savedKeys") : std::unexpected(revision.error());
  auto reused = saved ? strings(r, "reusedKeys") : std::unexpected(saved.error());
  auto blank = reused ? strings(r, "blankKeys") : std::unexpected(reused.error());
  auto at = blank ? r.string("committedAt") : std::unexpected(blank.error());
  if (!at)
    return fail<ImportEnvironmentReceipt>(std::move(at.error()));
  if (auto done = r.finish(); !done)
    return fail<ImportEnvironmentReceipt>(std::move(done.error()));
  // Since at holds a value, the earlier results do too and can be dereferenced.
  out.scope = std::move(*scope);
  out.intent = std::move(*intent);
  out.receipt_ref = std::move(*ref);
  out.prior_revision = *prior;
  out.revision = *revision;
  out.saved_keys = std::move(*saved);
  out.reused_keys = std::move(*reused);
  out.blank_keys = std::move(*blank);
  out.committed_at = std::move(*at);
  return out;
}

std::expected<ImportEnvironmentAbort, ReadError> read_abort(ObjectReader r) {
  auto scope = scope_member(r, "scope");
  auto binding = scope ? r.string("binding") : std::unexpected(scope.error());
  // Two layers: the test on the next line asks whether reading worked, not whether an intent is
  // present. A null intent is a success and the chain goes on.
  auto intent = binding ? r.optional_string("intent") : std::unexpected(binding.error());
  auto ref = intent ? r.string("attestationRef") : std::unexpected(intent.error());
  auto at = ref ? r.string("checkedAt") : std::unexpected(ref.error());
  if (!at)
    return fail<ImportEnvironmentAbort>(std::move(at.error()));
  if (auto done = r.finish(); !done)
    return fail<ImportEnvironmentAbort>(std::move(done.error()));
  return ImportEnvironmentAbort{std::move(*scope), std::move(*binding), std::move(*intent),
                                std::move(*ref), std::move(*at)};
}

std::expected<StoredImportValue, ReadError> read_value(ObjectReader r) {
  auto source = r.optional_string("sourceRef");
  auto key = source ? r.string("key") : std::unexpected(source.error());
  if (!key)
    return fail<StoredImportValue>(std::move(key.error()));
  // Copied straight from the parsed document into wiped memory, never through a plain string.
  auto raw = r.value("value");
  if (!raw)
    return fail<StoredImportValue>(std::move(raw.error()));
  // value() hands back the raw JSON node, so its type has to be tested before the string is taken
  // from it.
  if (!(*raw)->is_string())
    return fail<StoredImportValue>(ReadError{json::ReadErrorKind::wrong_type,
                                             "value must be a string", r.member_path("value")});
  auto value = SecretValue::copy_of((*raw)->get_ref<const std::string&>());
  if (auto done = r.finish(); !done)
    return fail<StoredImportValue>(std::move(done.error()));
  return StoredImportValue{std::move(*source), std::move(*key), std::move(value)};
}

}  // namespace

// A receipt is looked at before an abort, so a record holding both counts as committed; state()
// uses the same order. With neither, the record is staged.
ImportStateKind StoredImport::kind() const {
  if (receipt)
    return ImportStateKind::committed;
  if (abort)
    return ImportStateKind::aborted;
  return ImportStateKind::staged;
}

std::string_view StoredImport::state_text() const {
  switch (kind()) {
    case ImportStateKind::committed:
      return "committed";
    case ImportStateKind::aborted:
      return "aborted";
    case ImportStateKind::staged:
      break;
  }
  // The same word as in the state='staged' filter of revoke_import_environments, so the two must
  // change together.
  return "staged";
}

// Empties the record, so call it last. Only a staged record gives out its values and private
// proof; with a receipt, the staged content is dropped first.
ImportEnvironmentState StoredImport::state() && {
  if (receipt) {
    drop_staged_content();
    return std::move(*receipt);
  }
  if (abort)
    return std::move(*abort);
  ImportEnvironmentStage stage{std::move(scope), std::move(binding), std::move(private_proof), {}};
  stage.values.reserve(values.size());
  // The two value types list their fields in different order: source, key, value in the record,
  // but key, value, source in the stage.
  for (auto& v : values)
    stage.values.push_back({std::move(v.key), std::move(v.value), std::move(v.source_ref)});
  values.clear();
  return stage;
}

void StoredImport::drop_staged_content() {
  values.clear();  // each value zeroes itself
  // Must come before clear(), which only sets the length to zero and would leave the bytes in
  // memory.
  OPENSSL_cleanse(private_proof.data(), private_proof.size());
  private_proof.clear();
}

std::optional<std::string> write_scope(const ImportEnvironmentScope& scope) {
  Writer w(256);
  put_scope_object(w, scope);
  return to_plain(std::move(w).finish());
}

std::optional<secret::SecretBuffer> write_stored_import(const StoredImport& record) {
  // An estimate, not a limit. The fixed text around one value takes at most 39 bytes, so 48 covers
  // it; escapes are not counted and may make the writer grow.
  std::size_t reserve = 1024 + record.binding.size() + record.private_proof.size();
  for (const auto& v : record.values)
    reserve += 48 + v.key.size() + v.value.size() + (v.source_ref ? v.source_ref->size() : 0);
  Writer w(reserve);
  w.raw("{");
  w.name("scope", true);
  put_scope_object(w, record.scope);
  w.name("binding");
  w.string(record.binding);
  w.name("privateProof");
  w.string(record.private_proof);
  // Always written, as [] once an abort has dropped the values, because the reader expects the
  // member.
  w.name("values");
  w.raw("[");
  for (std::size_t i = 0; i < record.values.size(); ++i) {
    const auto& v = record.values[i];
    w.raw(i == 0 ? "{" : ",{");
    w.name("sourceRef", true);
    w.optional_string(v.source_ref);
    w.name("key");
    w.string(v.key);
    w.name("value");
    w.string(v.value.reveal());
    w.raw("}");
  }
  w.raw("]");
  // Stored as an array of numbers: the bytes 0x0a and 0xff become [10,255].
  w.name("equalityProof");
  w.raw("[");
  for (std::size_t i = 0; i < record.equality_proof.size(); ++i) {
    if (i != 0)
      w.raw(",");
    w.integer(record.equality_proof[i]);
  }
  w.raw("]");
  // Receipt and abort are both always present, as null when unset; the reader turns null back into
  // an empty optional.
  w.name("receipt");
  if (record.receipt)
    put_receipt(w, *record.receipt);
  else
    w.null();
  w.name("abort");
  if (record.abort)
    put_abort(w, *record.abort);
  else
    w.null();
  w.raw("}");
  return std::move(w).finish();
}

// Gives nothing when a string is not valid UTF-8, which fence_unissued_import_environment reports
// as invalid_input.
std::optional<std::string> write_fence(const ImportEnvironmentUnissuedFence& fence) {
  Writer w(256 + fence.subject.binding.size());
  w.raw("{");
  w.name("subject", true);
  w.raw("{");
  w.name("projectId", true);
  w.string(fence.subject.project_id);
  w.name("importRef");
  w.string(fence.subject.import_ref);
  w.name("operationId");
  w.string(fence.subject.operation_id);
  w.name("binding");
  w.string(fence.subject.binding);
  w.raw("}");
  w.name("attestationRef");
  w.string(fence.attestation_ref);
  w.name("checkedAt");
  w.string(fence.checked_at);
  w.raw("}");
  return to_plain(std::move(w).finish());
}

std::expected<StoredImport, ReadError> read_stored_import(std::string_view text) {
  auto parsed = json::parse(text, kReadOptions);
  if (!parsed)
    return fail<StoredImport>(std::move(parsed.error()));
  // Wiped on every way out, errors included. It is declared before the readers because they look
  // into it, and being const it lets them copy strings but not move them out.
  const WipedValue document(std::move(*parsed));
  auto r = ObjectReader::over(document.get(), kReadOptions);
  if (!r)
    return fail<StoredImport>(std::move(r.error()));

  StoredImport out;
  auto scope = scope_member(*r, "scope");
  if (!scope)
    return fail<StoredImport>(std::move(scope.error()));
  // out is filled as reading goes on, but on an error it is discarded and only the error returned.
  out.scope = std::move(*scope);
  auto binding = r->string("binding");
  if (!binding)
    return fail<StoredImport>(std::move(binding.error()));
  out.binding = std::move(*binding);
  auto proof = r->string("privateProof");
  if (!proof)
    return fail<StoredImport>(std::move(proof.error()));
  out.private_proof = std::move(*proof);

  auto values = r->array("values");
  if (!values)
    return fail<StoredImport>(std::move(values.error()));
  out.values.reserve(values->size());
  for (std::size_t i = 0; i < values->size(); ++i) {
    auto object = values->object(i);
    if (!object)
      return fail<StoredImport>(std::move(object.error()));
    auto value = read_value(std::move(*object));
    if (!value)
      return fail<StoredImport>(std::move(value.error()));
    out.values.push_back(std::move(*value));
  }

  auto digest = r->array("equalityProof");
  if (!digest)
    return fail<StoredImport>(std::move(digest.error()));
  out.equality_proof.reserve(digest->size());
  for (std::size_t i = 0; i < digest->size(); ++i) {
    // Each element must fit in one byte: 255 is the largest accepted, and an error names the
    // element's path.
    auto byte = json::as_integer<std::uint8_t>((*digest)[i], digest->element_path(i));
    if (!byte)
      return fail<StoredImport>(std::move(byte.error()));
    out.equality_proof.push_back(*byte);
  }

  auto receipt = r->optional_object("receipt");
  if (!receipt)
    return fail<StoredImport>(std::move(receipt.error()));
  // The test above asks whether reading worked, this one whether there is a receipt. For null,
  // out.receipt stays empty, and the abort below works the same way.
  if (*receipt) {
    auto read = read_receipt(std::move(**receipt));
    if (!read)
      return fail<StoredImport>(std::move(read.error()));
    out.receipt = std::move(*read);
  }
  auto abort = r->optional_object("abort");
  if (!abort)
    return fail<StoredImport>(std::move(abort.error()));
  if (*abort) {
    auto read = read_abort(std::move(**abort));
    if (!read)
      return fail<StoredImport>(std::move(read.error()));
    out.abort = std::move(*read);
  }
  if (auto done = r->finish(); !done)
    return fail<StoredImport>(std::move(done.error()));
  return out;
}

std::expected<ImportEnvironmentUnissuedFence, ReadError> read_fence(std::string_view text) {
  // Room for the largest binding: 1 MiB escaped sixfold is 6 MiB, below the 8 MiB allowed. A fence
  // nests only two levels, itself and its subject.
  constexpr json::ReadOptions kFenceOptions{
      .max_bytes = 8u * 1024u * 1024u,
      .max_depth = 4,
      .unknown_members = json::UnknownMembers::reject,
      .duplicate_members = json::DuplicateMembers::reject,
      .numbers = json::Numbers::integers_only,
  };
  return json::read_record<ImportEnvironmentUnissuedFence>(
      text, kFenceOptions,
      [](ObjectReader& r) -> std::expected<ImportEnvironmentUnissuedFence, ReadError> {
        ImportEnvironmentUnissuedFence fence;
        auto subject = r.object("subject");
        if (!subject)
          return fail<ImportEnvironmentUnissuedFence>(std::move(subject.error()));
        struct Text {
          std::string_view name;
          std::string* out;
        };
        // The pointers lead into the local fence, so the loop fills its subject in place.
        const Text texts[] = {{"projectId", &fence.subject.project_id},
                              {"importRef", &fence.subject.import_ref},
                              {"operationId", &fence.subject.operation_id},
                              {"binding", &fence.subject.binding}};
        for (const auto& t : texts) {
          auto v = subject->string(t.name);
          if (!v)
            return fail<ImportEnvironmentUnissuedFence>(std::move(v.error()));
          *t.out = std::move(*v);
        }
        // The subject is a reader of its own, so its leftover members have to be checked
        // separately from the outer object's.
        if (auto done = subject->finish(); !done)
          return fail<ImportEnvironmentUnissuedFence>(std::move(done.error()));
        auto ref = r.string("attestationRef");
        if (!ref)
          return fail<ImportEnvironmentUnissuedFence>(std::move(ref.error()));
        fence.attestation_ref = std::move(*ref);
        auto at = r.string("checkedAt");
        if (!at)
          return fail<ImportEnvironmentUnissuedFence>(std::move(at.error()));
        fence.checked_at = std::move(*at);
        return fence;
      });
}

}  // namespace caldermoss::secret_vault::detail
