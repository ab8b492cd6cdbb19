/*
 * Turns client text frames into ClientMessage variants and ServerMessage variants into JSON text.
 * deserialize_client_message looks at the first character and accepts either an object, where a
 * `type` key may sit anywhere among the other keys, or an array, whose first element is the tag
 * and whose later elements are positional fields. Either way a Content record collects the tag and
 * the raw values, and fill_fields then checks them against the fields of the chosen variant.
 * Outgoing JSON is assembled by hand, and every string in it goes through write_string.
 */
#include "ruvo_vedez_ov/ws_messages.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "vavodez_evur/json.hpp"
#include "vavodez_evur/utf8.hpp"

namespace ruvo_vedez_ov::ws {

namespace json = vavodez_evur::json;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;

namespace {

enum class Tag { start, stop, listen, config };

// Outside strings are read keeping only what a message can quote of them: an excerpt, cut
// before a character, and the whole length.
constexpr std::size_t kKept = vavodez_evur::kExcerptBytes + 4;

// " (N bytes)" when the excerpt was cut.
std::string length_note(const json::Reader::StringExcerpt& s) {
  // A string exactly kExcerptBytes long needs no note; one byte more, and the length is appended,
  // e.g. " (9000000 bytes)".
  if (s.length <= vavodez_evur::kExcerptBytes) return {};
  return " (" + std::to_string(s.length) + " bytes)";
}

// Only kKept bytes of the tag are held. A longer tag has length != head.size(), so its name is
// empty and it falls through to the unknown-variant error, quoted by its excerpt and length.
Expected<Tag, json::Error> read_tag(json::Reader& r) {
  auto tag = r.string_excerpt(kKept, "variant identifier");
  if (!tag) return unexpected(tag.error());
  // Both arms are views: a mixed conditional would make a std::string that dies at once.
  const std::string_view name =
      tag->length == tag->head.size() ? std::string_view(tag->head) : std::string_view();
  if (name == "start") return Tag::start;
  if (name == "stop") return Tag::stop;
  if (name == "listen") return Tag::listen;
  if (name == "config") return Tag::config;
  return unexpected(r.error("unknown variant `" + vavodez_evur::excerpt(tag->head) + "`" +
                            length_note(*tag) +
                            ", expected one of `start`, `stop`, `listen`, `config`"));
}

// What the frame held besides the tag, before the variant is built from it.
struct Content {
  Tag tag = Tag::stop;
  bool array_form = false;
  std::vector<std::pair<std::string, nlohmann::json>> members;  // object form, in order
  std::vector<nlohmann::json> elements;                         // array form, after the tag
};

Expected<Content, json::Error> read_object(json::Reader& r) {
  Content c;
  std::optional<Tag> tag;
  if (auto s = r.begin_object(); !s) return unexpected(s.error());
  json::Reader::Cursor cursor;
  for (;;) {
    auto key = r.next_key(cursor);
    if (!key) return unexpected(key.error());
    if (!*key) break;
    // A second `type` is refused before its value is read. Other repeated keys are kept in order
    // and left to fill_fields.
    if (**key == "type" && tag) return unexpected(r.error("duplicate field `type`"));
    if (auto s = r.colon(); !s) return unexpected(s.error());
    if (**key == "type") {
      auto t = read_tag(r);
      if (!t) return unexpected(t.error());
      tag = *t;
    } else {
      auto v = r.value();
      if (!v) return unexpected(v.error());
      c.members.emplace_back(std::move(**key), std::move(*v));
    }
  }
  if (auto s = r.end_object(); !s) return unexpected(s.error());
  // `{}` and any object without `type` fail here, after the whole object has been read.
  if (!tag) return unexpected(r.error("missing field `type`"));
  c.tag = *tag;
  return c;
}

Expected<Content, json::Error> read_array(json::Reader& r) {
  Content c;
  c.array_form = true;
  if (auto s = r.begin_array(); !s) return unexpected(s.error());
  json::Reader::Cursor cursor;
  auto more = r.next_element(cursor);
  if (!more) return unexpected(more.error());
  // `[]` is closed first so the error comes after a well-formed array, then refused as lacking its
  // tag.
  if (!*more) {
    if (auto s = r.end_array(); !s) return unexpected(s.error());
    return unexpected(r.error("missing field `type`"));
  }
  auto tag = read_tag(r);
  if (!tag) return unexpected(tag.error());
  c.tag = *tag;
  for (;;) {
    more = r.next_element(cursor);
    if (!more) return unexpected(more.error());
    if (!*more) break;
    auto v = r.value();
    if (!v) return unexpected(v.error());
    c.elements.push_back(std::move(*v));
  }
  if (auto s = r.end_array(); !s) return unexpected(s.error());
  return c;
}

Expected<std::optional<std::string>, std::string> text_field(const nlohmann::json& v) {
  // A null value leaves the field empty, exactly as an absent key would.
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return unexpected("invalid type: " + json::describe_unexpected(v) + ", expected a string");
}

std::string elements_text(std::size_t k) {
  return std::to_string(k) + (k == 1 ? " element" : " elements");
}

// Fills `fields` (named `names`) from the content, with the checks of a fixed record.
Expected<void, std::string> fill_fields(const Content& c, const char* variant,
                                        std::vector<std::string_view> names,
                                        std::vector<std::optional<std::string>*> fields) {
  const std::size_t k = names.size();
  if (c.array_form) {
    // Elements up to k are converted first, so a wrongly typed element is reported before a wrong
    // length. Example: Start sent as ["start","t"] has n=1 < k=2 and yields "invalid length 1,
    // expected struct variant ClientMessage::Start with 2 elements".
    for (std::size_t i = 0; i < std::min(k, c.elements.size()); ++i) {
      auto v = text_field(c.elements[i]);
      if (!v) return unexpected(v.error());
      *fields[i] = std::move(*v);
    }
    const std::size_t n = c.elements.size();
    if (n < k)
      return unexpected("invalid length " + std::to_string(n) +
                        ", expected struct variant ClientMessage::" + variant + " with " +
                        elements_text(k));
    if (n > k)
      return unexpected("invalid length " + std::to_string(n) + ", expected " + elements_text(k) +
                        " in sequence");
    return {};
  }
  // Object form: keys not in `names` are ignored and missing ones leave their field empty. A named
  // key seen twice fails on its second occurrence. names[i] and fields[i] must correspond.
  std::vector<bool> seen(k, false);
  for (const auto& [key, value] : c.members)
    for (std::size_t i = 0; i < k; ++i) {
      if (key != names[i]) continue;
      if (seen[i]) return unexpected("duplicate field `" + key + "`");
      seen[i] = true;
      auto v = text_field(value);
      if (!v) return unexpected(v.error());
      *fields[i] = std::move(*v);
    }
  return {};
}

void write_string(std::string& out, std::string_view raw) {
  std::string repaired;
  // Invalid UTF-8 is replaced with a repaired copy, so the output is always valid JSON text. Bytes
  // of 0x80 and above then pass through unescaped.
  if (!vavodez_evur::is_valid_utf8(raw)) {
    repaired = vavodez_evur::utf8_lossy(raw);
    raw = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

constexpr std::string_view kExpectedMessage = "internally tagged enum ClientMessage";

// A string where a message belongs; its text is named by an excerpt, since a client may send
// one of tens of megabytes.
json::Error string_refusal(json::Reader& r) {
  // If the string itself cannot be read, that read's own error is returned instead of the type
  // refusal.
  auto s = r.string_excerpt(kKept, kExpectedMessage);
  if (!s) return s.error();
  return r.error("invalid type: string " +
                 vavodez_evur::debug_quote(vavodez_evur::excerpt(s->head)) + length_note(*s) +
                 ", expected " + std::string(kExpectedMessage));
}

}  // namespace

Expected<ClientMessage, std::string> deserialize_client_message(std::string_view text) {
  json::Reader r(text);
  // Starts as an error only so it has a value to assign over. Every branch below replaces it.
  Expected<Content, json::Error> content = unexpected(json::Error{});
  const auto first = r.peek();
  if (first == '{')
    content = read_object(r);
  else if (first == '[')
    content = read_array(r);
  else if (first == '"')
    content = unexpected(string_refusal(r));
  else
    content = unexpected(r.invalid_type(kExpectedMessage));
  if (!content) return unexpected(content.error().text());

  const Content& c = *content;
  ClientMessage message;
  Expected<void, std::string> built;
  switch (c.tag) {
    case Tag::start: {
      Start s;
      built = fill_fields(c, "Start", {"topic", "audio_dir"}, {&s.topic, &s.audio_dir});
      message = std::move(s);
      break;
    }
    case Tag::config: {
      Config s;
      built = fill_fields(c, "Config", {"language"}, {&s.language});
      message = std::move(s);
      break;
    }
    // Stop and Listen ignore any object members, but in array form no element may follow the tag.
    case Tag::stop:
    case Tag::listen:
      if (c.array_form && !c.elements.empty())
        built = unexpected("invalid length " + std::to_string(c.elements.size()) +
                           ", expected 0 elements in sequence");
      // The variant is built even when `built` holds an error, because that error is checked only
      // afterwards.
      if (c.tag == Tag::stop)
        message = Stop{};
      else
        message = Listen{};
      break;
  }
  // Field errors take precedence over trailing text after the value, which r.finish() checks only
  // once the fields are accepted.
  if (!built) return unexpected(built.error());
  if (auto s = r.finish(); !s) return unexpected(s.error().text());
  return message;
}

// Writes keys in a fixed order with `type` first. Every alternative besides Transcription and
// WakeWord is written with a `message` field and typed "status" for Status, "error" otherwise.
std::string serialize(const ServerMessage& message) {
  std::string out;
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Transcription>) {
          out.append(R"({"type":"transcription","text":)");
          write_string(out, m.text);
          out.append(m.is_final ? R"(,"is_final":true})" : R"(,"is_final":false})");
        } else if constexpr (std::is_same_v<T, WakeWord>) {
          out.append(R"({"type":"wake_word","word":)");
          write_string(out, m.word);
          out.append(R"(,"command":)");
          // A WakeWord without a command still carries the key, with value null.
          if (m.command)
            write_string(out, *m.command);
          else
            out.append("null");
          out.push_back('}');
        } else {
          out.append(std::is_same_v<T, Status> ? R"({"type":"status","message":)"
                                               : R"({"type":"error","message":)");
          write_string(out, m.message);
          out.push_back('}');
        }
      },
      message);
  return out;
}

}  // namespace ruvo_vedez_ov::ws
