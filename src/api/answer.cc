#include "api/answer.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/allocator.h"
#include "base/thread_annotations.h"

namespace qos {
namespace {

namespace od = simdjson::ondemand;
using json_walk::Bail;
using json_walk::DataError;
using json_walk::Walker;

// Outside strings, how deeply arrays and objects nest, counted up to limit+1.
// One pass with no allocation: cheaper than nlohmann's parser callback, which
// runs for every value (and can stop the parse only by throwing) while the
// DOM is still being built.
bool NestsDeeperThan(std::string_view s, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Error DepthError() {
  return MakeError("解析JSON响应失败:  %w",
                   MakeError("JSON nested deeper than %d levels", kMaxJsonDepth));
}

// The envelope's shape: an object whose code (when present and not null) is
// an integer and whose message is text.
Result<void> DecodeEnvelope(const nlohmann::json& j, ApiResponse* env) {
  if (!j.is_object())
    return Fail(
        MakeError("cannot decode JSON %s into the answer envelope", json_detail::KindName(j)));
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      env->code = it->get<int64_t>();
    } else {
      return Fail(MakeError("cannot decode JSON %s %s into the integer code",
                            json_detail::KindName(*it), it->dump()));
    }
  }
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return Fail(
          MakeError("cannot decode JSON %s into the text message", json_detail::KindName(*it)));
    env->message = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) env->data = *it;
  return Ok();
}

// One parser is kept between decodes with the buffers it grew to (structural
// indexes, 4 bytes a token, and unescaped strings; the pages the largest
// answer touched stay resident, about four fifths of its size), so that the
// next large answer, on whichever thread, finds them mapped instead of
// faulting fresh pages in. Decodes at the same time get parsers of their own, and of two the
// larger is kept. Never destroyed: detached task threads may decode until the
// process ends.
class ParserPool {
 public:
  static ParserPool& Get() {
    static ParserPool* pool = new ParserPool();
    return *pool;
  }
  std::unique_ptr<od::parser> Acquire() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (kept_) return std::move(kept_);
    return std::make_unique<od::parser>();
  }
  void Release(std::unique_ptr<od::parser> p) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (!kept_ || kept_->capacity() < p->capacity()) std::swap(kept_, p);
    // p (the smaller, if any) goes here, outside the pool.
  }

 private:
  Mutex mu_;
  std::unique_ptr<od::parser> kept_ GUARDED_BY(mu_);
};

struct PooledParser {
  PooledParser() : parser(ParserPool::Get().Acquire()) {}
  ~PooledParser() { ParserPool::Get().Release(std::move(parser)); }
  PooledParser(const PooledParser&) = delete;
  PooledParser& operator=(const PooledParser&) = delete;
  std::unique_ptr<od::parser> parser;
};

// What one walk over an answer found.
struct Walked {
  Bail bail = Bail::kNone;
  bool bad_utf8 = false;
  std::optional<Error> code_error;
  std::optional<Error> message_error;
  int64_t code = 0;
  std::string message;
  bool has_data = false;
  std::optional<DataError> data_error;
};

// A code that is not an integer is named with its text as nlohmann writes it.
bool CodeError(Walker& w, od::value v, od::json_type t, std::optional<Error>* err) {
  std::string_view text = v.raw_json_token();
  if (t == od::json_type::array || t == od::json_type::object) {
    // Taken whole without a walk: nlohmann checks it below.
    od::array a;
    od::object o;
    const bool got = t == od::json_type::array ? !v.get_array().get(a) && !a.raw_json().get(text)
                                               : !v.get_object().get(o) && !o.raw_json().get(text);
    if (!got) return w.Invalid();
    if (NestsDeeperThan(text, kMaxJsonDepth - 1)) return w.Stop(Bail::kTooDeep);
  } else if (!w.Skip(v, 2)) {
    return false;
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return w.Invalid();
  *err =
      MakeError("cannot decode JSON %s %s into the integer code", Walker::Kind(t), parsed.dump());
  return true;
}

// 0 code, 1 message, 2 data, 3 any other key.
size_t EnvelopeSlot(std::string_view key) {
  return key == "code" ? 0 : key == "message" ? 1 : key == "data" ? 2 : 3;
}

bool WalkMember(Walker& w, size_t slot, od::value v, answer_detail::DataTarget* target, Walked* out,
                unsigned* seen) {
  if (slot == 3) return w.Skip(v, 2);
  const unsigned bit = 1u << slot;
  if (*seen & bit) return w.Stop(Bail::kDuplicateKey);
  *seen |= bit;
  od::json_type t;
  if (v.type().get(t)) return w.Invalid();
  if (t == od::json_type::null) return w.Skip(v, 2);
  if (slot == 0) {
    if (t == od::json_type::number && !v.get_int64().get(out->code)) return true;
    return CodeError(w, v, t, &out->code_error);
  }
  if (slot == 1) {
    std::string_view s;
    if (t == od::json_type::string) {
      if (v.get_string().get(s)) return w.Invalid();
      out->message.assign(s);
      return true;
    }
    out->message_error = MakeError("cannot decode JSON %s into the text message", Walker::Kind(t));
    return w.Skip(v, 2);
  }
  out->has_data = true;
  return target ? target->Walk(w, v, 2, out->data_error) : w.Skip(v, 2);
}

// buf holds len bytes of text and is readable up to capacity.
Walked WalkAnswer(const char* buf, size_t len, size_t capacity, answer_detail::DataTarget* target,
                  bool last_key_wins = false) {
  Walked out;
  PooledParser pooled;
  od::document doc;
  if (auto e = pooled.parser->iterate(buf, len, capacity).get(doc)) {
    out.bail = Bail::kInvalid;
    out.bad_utf8 = e == simdjson::UTF8_ERROR;
    return out;
  }
  Walker w(last_key_wins);
  od::object o;
  unsigned seen = 0;
  int last[3] = {-1, -1, -1};
  bool walked =
      !doc.get_object().get(o) && (!last_key_wins || w.LastPositions(o, EnvelopeSlot, last, 3));
  if (walked) {
    int pos = -1;
    for (auto member : o) {
      ++pos;
      od::field f;
      std::string_view key;
      if (std::move(member).get(f) || !w.Key(f, &key)) {
        walked = false;
        break;
      }
      size_t slot = EnvelopeSlot(key);
      if (last_key_wins && slot < 3 && last[slot] != pos) slot = 3;
      if (!WalkMember(w, slot, f.value(), target, &out, &seen)) {
        walked = false;
        break;
      }
    }
  }
  if (!walked) {
    out.bail = w.WhyStopped() == Bail::kNone ? Bail::kInvalid : w.WhyStopped();
  } else if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    out.bail = Bail::kInvalid;  // something after the envelope
  }
  return out;
}

// Reads every token and keeps nothing; remembers the parser's error text.
class SyntaxCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }
  std::string error;
};

// The kind of a valid JSON text's top-level value, from its first character.
const char* TopKind(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const size_t at = text.find_first_not_of(" \t\r\n");
  switch (at == std::string_view::npos ? '\0' : text[at]) {
    case '{':
      return "object";
    case '[':
      return "list";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The verdict of a walk that went to the end: the envelope's errors (code's
// first), then a non-zero code, then data's error.
Result<void> Finish(const Walked& walked, answer_detail::DataTarget* target, bool* envelope_ok) {
  for (auto* err : {&walked.code_error, &walked.message_error})
    if (*err) return Fail(MakeError("解析JSON响应失败:  %w", **err));
  if (walked.code != 0) return Fail(MakeError("API请求失败: %s", walked.message));
  *envelope_ok = true;
  if (walked.data_error)
    return Fail(MakeError("解析Data到目标结构体失败: %w", Error(walked.data_error->Text("data"))));
  if (walked.has_data && target) target->Commit();
  return Ok();
}

// Where the first walk gave up: the rules as the DOM decoder applies them.
// Text that nlohmann reads and simdjson does not (a byte-order mark first, a
// NUL byte as the end of the text) and keys given twice get a second walk;
// a DOM is built only for a valid object that this walk cannot take either.
Result<void> DecodeTheSlowWay(const std::string& body, answer_detail::DataTarget* target,
                              bool* envelope_ok) {
  if (NestsDeeperThan(body, kMaxJsonDepth)) return Fail(DepthError());
  std::string copy;
  std::string_view text = body;
  size_t capacity = body.capacity();
  const bool valid_utf8 = simdjson::validate_utf8(body.data(), body.size());
  if (!valid_utf8 || capacity - body.size() < kAnswerPadding) {
    copy = valid_utf8 ? body : ToValidUtf8(body);
    copy.reserve(copy.size() + kAnswerPadding);
    text = copy;
    capacity = copy.capacity();
  }
  const size_t skip = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const size_t end = std::min(text.find('\0'), text.size());
  Walked walked = WalkAnswer(text.data() + skip, end - skip, capacity - skip, target, true);
  if (walked.bail == Bail::kNone) return Finish(walked, target, envelope_ok);

  SyntaxCheck check;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &check))
    return Fail(MakeError("解析JSON响应失败:  %w", Error(check.error)));
  if (const char* kind = TopKind(text); std::string_view(kind) != "object")
    return Fail(MakeError("解析JSON响应失败:  %w",
                          MakeError("cannot decode JSON %s into the answer envelope", kind)));
  ApiResponse env;
  if (auto done = ParseAnswer(text, &env); !done) return done;
  *envelope_ok = true;
  if (!target || env.data.is_null()) return Ok();
  if (auto done = target->DecodeDom(env.data); !done)
    return Fail(MakeError("解析Data到目标结构体失败: %w", done.error()));
  return Ok();
}

}  // namespace

Result<void> ParseAnswer(std::string_view body, ApiResponse* envelope, nlohmann::json* answer) {
  if (NestsDeeperThan(body, kMaxJsonDepth)) return Fail(DepthError());
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(ToValidUtf8(body));
  } catch (const nlohmann::json::exception& e) {
    return Fail(MakeError("解析JSON响应失败:  %w", Error(e.what())));
  }
  ApiResponse env;
  if (auto err = DecodeEnvelope(parsed, &env); !err)
    return Fail(MakeError("解析JSON响应失败:  %w", err.error()));
  if (env.code != 0) return Fail(MakeError("API请求失败: %s", env.message));
  *envelope = std::move(env);
  if (answer) *answer = std::move(parsed);
  return Ok();
}

namespace answer_detail {

// From this size on, the records of an answer take more fresh pages than
// looking for the arena's heap costs: a million interfaces in a thousand
// lists fault 15,600 pages in a firing's thread, 800 in huge pages.
constexpr size_t kHugePagesFrom = size_t{1} << 20;

Result<void> DecodeAnswerBody(const std::string& body, DataTarget* target, bool* envelope_ok) {
  std::optional<ArenaHugePages> huge;
  if (target && body.size() >= kHugePagesFrom) huge.emplace();
  bool accepted = false;
  if (!envelope_ok) envelope_ok = &accepted;
  *envelope_ok = false;
  Walked walked;
  if (body.capacity() - body.size() >= kAnswerPadding) {
    walked = WalkAnswer(body.data(), body.size(), body.capacity(), target);
  } else {
    const simdjson::padded_string padded(body);
    walked = WalkAnswer(padded.data(), padded.size(), padded.size() + kAnswerPadding, target);
  }
  if (walked.bad_utf8) {
    // Rare: the one case that copies the body.
    std::string repaired = ToValidUtf8(body);
    repaired.reserve(repaired.size() + kAnswerPadding);
    walked = WalkAnswer(repaired.data(), repaired.size(), repaired.capacity(), target);
  }
  if (walked.bail != Bail::kNone) return DecodeTheSlowWay(body, target, envelope_ok);
  return Finish(walked, target, envelope_ok);
}

}  // namespace answer_detail
}  // namespace qos
