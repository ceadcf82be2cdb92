// The central server's answers: the envelope {"code": 0, "message": "...",
// "data": ...}, how an answer body is judged, and its data decoded into
// records. Every function here is safe to call from any thread.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/json_codec.h"
#include "api/json_walk.h"
#include "base/error.h"

namespace qos {

// The answer envelope; a missing code counts as 0, a missing data is null.
struct ApiResponse {
  int64_t code = 0;
  std::string message;
  nlohmann::json data;
};

// Bytes past a body's end that DecodeAnswer reads (never writes): a body held
// with this much capacity beyond its size is decoded where it is.
inline constexpr size_t kAnswerPadding = simdjson::SIMDJSON_PADDING;

// The checks an answer body gets once it has arrived:
// "解析JSON响应失败:  %w" unless it is a JSON object of the envelope's shape
// (the cause "JSON nested deeper than 64 levels" when arrays and objects nest
// deeper than that, checked before any parsing: copying or destroying a
// parsed value recurses once per level), "API请求失败: %s" for a non-zero
// code; otherwise *envelope (and *answer, the whole parsed answer). Text that
// is not valid UTF-8 has each bad byte replaced by U+FFFD first. This one
// builds a DOM of the whole answer: for small answers whose every member the
// caller wants (the robot's).
Result<void> ParseAnswer(std::string_view body, ApiResponse* envelope,
                         nlohmann::json* answer = nullptr);

// Judges body as ParseAnswer does and decodes a non-null data into *data the
// way DecodeJson does, with the same error texts (a decoding error as
// "解析Data到目标结构体失败: %w"), straight from the text: no DOM, no copy of
// the body unless it is not valid UTF-8. data may be nullptr: only the
// envelope is wanted (the whole text is still checked). On failure *data is
// left as it was. *envelope_ok (when given) says whether the envelope was
// accepted, so whether a failure is the answer's or its data's.
template <class T>
Result<void> DecodeAnswer(const std::string& body, T* data, bool* envelope_ok = nullptr);

namespace answer_detail {

// The caller's record behind DecodeAnswer's one non-template body.
class DataTarget {
 public:
  virtual ~DataTarget() = default;
  // Walks data into a copy of the record; false when the walk gave up.
  virtual bool Walk(json_walk::Walker& w, simdjson::ondemand::value& v, int depth,
                    std::optional<json_walk::DataError>& err) = 0;
  // Moves the walked copy into the record.
  virtual void Commit() = 0;
  // Decodes parsed data into the record the DOM way (where the walk gave up).
  virtual Result<void> DecodeDom(const nlohmann::json& data) = 0;
};

template <class T>
class Target final : public DataTarget {
 public:
  explicit Target(T* out) : out_(out) {}
  bool Walk(json_walk::Walker& w, simdjson::ondemand::value& v, int depth,
            std::optional<json_walk::DataError>& err) override {
    copy_.emplace(*out_);
    return w.Decode(v, *copy_, depth, err);
  }
  void Commit() override {
    if (copy_) *out_ = std::move(*copy_);
  }
  Result<void> DecodeDom(const nlohmann::json& data) override {
    T decoded = *out_;
    if (auto done = DecodeJson(data, decoded); !done) return done;
    *out_ = std::move(decoded);
    return Ok();
  }

 private:
  T* out_;
  std::optional<T> copy_;
};

// target nullptr: the envelope only.
Result<void> DecodeAnswerBody(const std::string& body, DataTarget* target, bool* envelope_ok);

}  // namespace answer_detail

template <class T>
Result<void> DecodeAnswer(const std::string& body, T* data, bool* envelope_ok) {
  if (!data) return answer_detail::DecodeAnswerBody(body, nullptr, envelope_ok);
  answer_detail::Target<T> target(data);
  return answer_detail::DecodeAnswerBody(body, &target, envelope_ok);
}
inline Result<void> DecodeAnswer(const std::string& body, std::nullptr_t,
                                 bool* envelope_ok = nullptr) {
  return answer_detail::DecodeAnswerBody(body, nullptr, envelope_ok);
}

}  // namespace qos
