/*
 * Builds the JSON that describes a live session, from the instructions and conversation items of
 * the voice configuration. History is chosen from the newest item backwards until the byte budget
 * or the item limit is reached, then put back in chronological order. The backup model differs in
 * its name and in one extra line of instructions.
 */
#include "agents/voice/live_voice/configuration/configuration.hpp"

#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace caldermoss::voice_sessions::live_voice::configuration {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx.
bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

json::Value message(const realtime_voice::contracts::RealtimeVoiceConversationItem& item,
                    std::string text) {
  json::Value part = json::Value::object();
  part["type"] = item.role == "user" ? "input_text" : "output_text";
  part["text"] = std::move(text);
  json::Value out = json::Value::object();
  out["type"] = "message";
  out["role"] = item.role;
  out["content"] = json::Value::array({std::move(part)});
  return out;
}

}  // namespace

std::string shorten(std::string_view text, std::size_t budget) {
  // The marker takes 24 bytes in UTF-8, so a budget of 100 leaves 38 for each end. A budget below
  // 24 would wrap around, as the subtraction is unsigned. The text must be longer than the budget,
  // or head and tail could overlap.
  const std::size_t half = (budget - kOmittedMarker.size()) / 2;
  std::size_t head = half;
  // The head moves back and the tail forward, so adjusting to a character boundary can only
  // shorten the result.
  while (head > 0 && continuation_byte(text[head]))
    --head;
  std::size_t tail = text.size() - half;
  while (tail < text.size() && continuation_byte(text[tail]))
    ++tail;
  std::string out(text.substr(0, head));
  out += kOmittedMarker;
  out += text.substr(tail);
  return out;
}

json::Value conversation_input(
    const std::vector<realtime_voice::contracts::RealtimeVoiceConversationItem>& items) {
  std::vector<json::Value> newest_first;
  std::size_t budget = kConversationBudget;
  std::size_t examined = 0;
  for (auto it = items.rbegin(); it != items.rend() && examined < kExaminedItems; ++it) {
    // Items with other roles count towards the 128 as well, although they add no message.
    ++examined;
    if (it->role != "user" && it->role != "assistant")
      continue;
    std::string text;
    if (it->text.size() <= budget) {
      text = it->text;
    } else if (budget < kSmallestShortenedBudget) {
      // Stops instead of skipping, so no older message is included beyond one that was left out.
      break;
    } else {
      text = shorten(it->text, budget);
    }
    // Only text bytes are charged, not the JSON around them. After a shortened message a few bytes
    // may remain, and a very short older message can still fit.
    budget -= text.size();
    newest_first.push_back(message(*it, std::move(text)));
  }
  json::Value input = json::Value::array();
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
    input.push_back(std::move(*it));
  return input;
}

std::expected<json::Value, std::string> live_configuration(
    const realtime_voice::contracts::RealtimeVoiceSessionConfiguration& configuration,
    bool use_backup) {
  auto texts = configuration.live_session_texts();
  if (!texts)
    return std::unexpected(std::move(texts.error()));
  std::string instructions = std::move(texts->instructions);
  if (use_backup) {
    instructions += '\n';
    instructions += kBackupDelegationCue;
  }
  json::Value session = json::Value::object();
  session["model"] = use_backup ? kBackupModel : kPrimaryModel;
  session["audio"]["output"]["voice"] = realtime_voice::contracts::kVoice;
  session["delegation"]["type"] = "client";
  session["store"] = false;
  session["input"] = conversation_input(configuration.conversation_items);
  session["instructions"] = std::move(instructions);
  return session;
}

}  // namespace caldermoss::voice_sessions::live_voice::configuration
