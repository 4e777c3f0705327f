/*
 * Turns the JSON text of a chat reply, or of a provider's error body, into plain structs, and
 * picks the usable text out of a reply. read_text parses the body, then a chain of small readers
 * walks it from the outer record inwards, each opening its record with the list of known keys. The
 * first failure ends the whole read and comes back as a string, so no half-filled struct gets out.
 * has_content and reply_text work on the finished struct alone.
 */
#include "ai/chat_response.hpp"

#include <limits>

#include <fmt/format.h>

namespace orvo::ai {
namespace {

using core::Err;
using core::json::RecordReader;
using core::json::Value;

template <class T>
using R = core::Result<T, std::string>;

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

// Goes through read_u64 and then narrows. 4294967295 reads; 4294967296 and -1 are refused as bad
// values, while 1.0 or a string is refused as a wrong type.
R<std::uint32_t> read_u32(const Value& v) {
  auto u = core::json::read_u64(v);
  if (!u.ok()) {
    // read_u64 speaks of u64; the field is narrower.
    if (v.is_number_integer() && !v.is_number_unsigned()) return Err{core::json::invalid_value(v, "u32")};
    return Err{core::json::invalid_type(v, "u32")};
  }
  // Must come before the cast, which would silently turn 4294967296 into 0.
  if (u.value() > std::numeric_limits<std::uint32_t>::max()) return Err{core::json::invalid_value(v, "u32")};
  return static_cast<std::uint32_t>(u.value());
}

// A required member: absent fails; null is handed to `read` (which refuses it).
template <class T, class F>
R<T> required(const RecordReader& r, std::string_view field, F&& read) {
  // member still returns a value for a key that holds null, unlike find, so an explicit null
  // reaches `read` and does not count as absent.
  const Value* v = r.member(field);
  if (v == nullptr) return Err{missing(field)};
  return read(*v);
}

// A defaulted member: absent keeps the default; null is handed to `read`.
template <class T, class F>
R<T> defaulted(const RecordReader& r, std::string_view field, T fallback, F&& read) {
  const Value* v = r.member(field);
  if (v == nullptr) return fallback;
  return read(*v);
}

// Takes both spellings of a role, "user" and {"user":null}. An absent or null role reads as none;
// {"user":1} is a type error.
R<std::optional<Role>> read_role(const RecordReader& r) {
  const Value* v = r.find("role");
  if (v == nullptr) return std::optional<Role>{};
  // Points into the parsed value to avoid a copy, so it must not be kept beyond this call.
  const std::string* name = nullptr;
  // The size test in the object branch has to precede begin(), since an empty object has no first
  // entry to look at.
  if (v->is_string()) {
    name = &v->get_ref<const std::string&>();
  } else if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) {
    name = &v->begin().key();
  } else {
    return Err{core::json::invalid_type(*v, "enum Role")};
  }
  // The match is exact: "assistant" is known, "Assistant" fails.
  auto role = role_from_name(*name);
  if (!role) {
    return Err{fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`",
                           *name)};
  }
  return std::optional<Role>{*role};
}

R<ImageUrl> read_image_url(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, RecordReader::open(v, "ImageUrl", {"url"}));
  ImageUrl out;
  ORVO_ASSIGN_OR_RETURN(out.url, required<std::string>(r, "url", core::json::read_string));
  return out;
}

R<ImageContent> read_image_content(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, RecordReader::open(v, "ImageContent", {"type", "image_url"}));
  ImageContent out;
  ORVO_ASSIGN_OR_RETURN(out.type, required<std::string>(r, "type", core::json::read_string));
  ORVO_ASSIGN_OR_RETURN(out.image_url, required<ImageUrl>(r, "image_url", read_image_url));
  return out;
}

// The final 1 is the fewest entries the array form may have: ["assistant"] reads, [] does not.
// Array entries are matched to the keys by position, so the order of the key list matters.
R<ResponseMessage> read_message(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(
      auto r, RecordReader::open(v, "ResponseMessage", {"role", "content", "reasoning", "images"}, 1));
  ResponseMessage out;
  ORVO_ASSIGN_OR_RETURN(out.role, read_role(r));
  ORVO_ASSIGN_OR_RETURN(auto content, r.opt_string("content"));
  // Folding null into "" lets has_content and reply_text test for emptiness alone.
  out.content = content.value_or(std::string());
  ORVO_ASSIGN_OR_RETURN(out.reasoning, r.opt_string("reasoning"));
  // One malformed image fails the whole message; it is not dropped from the list.
  ORVO_ASSIGN_OR_RETURN(out.images, r.opt<std::vector<ImageContent>>("images", [](const Value& a) {
    return core::json::read_array<ImageContent>(a, read_image_content);
  }));
  return out;
}

// With no minimum given, the array form needs all four entries: [0,null,null,"stop"] reads,
// [0,null,null] fails.
R<Choice> read_choice(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r,
                        RecordReader::open(v, "Choice", {"index", "message", "delta", "finish_reason"}));
  Choice out;
  ORVO_ASSIGN_OR_RETURN(out.index, required<std::uint32_t>(r, "index", read_u32));
  // message and delta share one reader and neither is required, so {"index":0} alone is a valid
  // choice.
  ORVO_ASSIGN_OR_RETURN(out.message, r.opt<ResponseMessage>("message", read_message));
  ORVO_ASSIGN_OR_RETURN(out.delta, r.opt<ResponseMessage>("delta", read_message));
  ORVO_ASSIGN_OR_RETURN(out.finish_reason, r.opt_string("finish_reason"));
  return out;
}

// A count that is absent becomes 0, but one that is null fails. The array form may stop early:
// [1,2] gives 1 prompt token, 2 completion tokens and a total of 0.
R<Usage> read_usage(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(
      auto r, RecordReader::open(v, "Usage", {"prompt_tokens", "completion_tokens", "total_tokens", "cost"}, 0));
  Usage out;
  ORVO_ASSIGN_OR_RETURN(out.prompt_tokens, defaulted<std::uint32_t>(r, "prompt_tokens", 0, read_u32));
  ORVO_ASSIGN_OR_RETURN(out.completion_tokens, defaulted<std::uint32_t>(r, "completion_tokens", 0, read_u32));
  // Taken as sent, never summed: prompt 10 and completion 5 without a total leave 0 here.
  ORVO_ASSIGN_OR_RETURN(out.total_tokens, defaulted<std::uint32_t>(r, "total_tokens", 0, read_u32));
  ORVO_ASSIGN_OR_RETURN(out.cost, r.opt_f64("cost"));
  return out;
}

// The array form needs two entries, so ["m",null] reads and ["m"] fails, although the object form
// needs just message.
R<ApiErrorDetail> read_api_error_detail(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, RecordReader::open(v, "ApiErrorDetail", {"message", "type", "code"}, 2));
  ApiErrorDetail out;
  ORVO_ASSIGN_OR_RETURN(out.message, required<std::string>(r, "message", core::json::read_string));
  ORVO_ASSIGN_OR_RETURN(out.type, r.opt_string("type"));
  // find passes over null, so a null code leaves the field unset and does not reach the type error
  // below.
  if (const Value* code = r.find("code")) {
    if (code->is_string()) {
      out.code = code->get<std::string>();
    } else if (code->is_number_unsigned()) {
      // Unsigned numbers are taken first because is_number_integer holds for them too, and a value
      // above the int64 maximum would not survive the signed branch.
      out.code = std::to_string(code->get<std::uint64_t>());
    } else if (code->is_number_integer()) {
      out.code = std::to_string(code->get<std::int64_t>());
    } else if (code->is_number_float()) {
      out.code = core::json::format_f64(code->get<double>());
    } else {
      // A boolean, array or object as code makes the whole error body unreadable, message
      // included.
      return Err{core::json::invalid_type(*code, "a string, number, or null")};
    }
  }
  return out;
}

// The parsed value lives only until this returns, so `read` must copy what it keeps into T. Parse
// errors become text here, giving callers one error type.
template <class T, class F>
R<T> read_text(std::string_view body, F&& read) {
  auto v = core::json::parse(body);
  if (!v.ok()) return Err{v.error().to_string()};
  return read(v.value());
}

}  // namespace

// The minimum of 5 lets the array form leave off usage only: ["a","o",1,"m",[]] reads, four
// entries fail. choices may be empty but not null.
R<ChatCompletionResponse> chat_completion_response_from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, RecordReader::open(v, "ChatCompletionResponse",
                                                   {"id", "object", "created", "model", "choices", "usage"}, 5));
  ChatCompletionResponse out;
  ORVO_ASSIGN_OR_RETURN(out.id, required<std::string>(r, "id", core::json::read_string));
  ORVO_ASSIGN_OR_RETURN(out.object, required<std::string>(r, "object", core::json::read_string));
  ORVO_ASSIGN_OR_RETURN(out.created, required<std::uint64_t>(r, "created", core::json::read_u64));
  ORVO_ASSIGN_OR_RETURN(out.model, required<std::string>(r, "model", core::json::read_string));
  ORVO_ASSIGN_OR_RETURN(out.choices, required<std::vector<Choice>>(r, "choices", [](const Value& a) {
    return core::json::read_array<Choice>(a, read_choice);
  }));
  // A null usage reads as none, while {} gives a Usage with zero counts.
  ORVO_ASSIGN_OR_RETURN(out.usage, r.opt<Usage>("usage", read_usage));
  return out;
}

R<ChatCompletionResponse> read_chat_completion_response(std::string_view body) {
  return read_text<ChatCompletionResponse>(body, [](const Value& v) { return chat_completion_response_from_json(v); });
}

// The error key is required: {"message":"m"} at the top level fails, while [{"message":"m"}] reads
// by position.
R<ApiErrorResponse> api_error_response_from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, RecordReader::open(v, "ApiErrorResponse", {"error"}));
  ApiErrorResponse out;
  ORVO_ASSIGN_OR_RETURN(out.error, required<ApiErrorDetail>(r, "error", read_api_error_detail));
  return out;
}

R<ApiErrorResponse> read_api_error_response(std::string_view body) {
  return read_text<ApiErrorResponse>(body, [](const Value& v) { return api_error_response_from_json(v); });
}

// First means first in the list. The choice's own index is not looked at, so a lone choice with
// index 3 still counts.
bool has_content(const ChatCompletionResponse& reply) {
  if (reply.choices.empty() || !reply.choices.front().message) return false;
  const ResponseMessage& m = *reply.choices.front().message;
  return !m.content.empty() || (m.reasoning && !m.reasoning->empty());
}

// A value here does not mean there is text: a message with nothing but images gives "", for which
// has_content is false.
std::optional<std::string> reply_text(const ChatCompletionResponse& reply) {
  if (reply.choices.empty() || !reply.choices.front().message) return std::nullopt;
  const ResponseMessage& m = *reply.choices.front().message;
  if (!m.content.empty()) return m.content;
  // The choice is made on content alone, so an empty reasoning is returned as "" just like a
  // missing one.
  if (m.reasoning) return *m.reasoning;
  return std::string();
}

}  // namespace orvo::ai
