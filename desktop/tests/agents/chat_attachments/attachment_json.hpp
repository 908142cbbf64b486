#pragma once

// A chat attachment as the agent service reports it, with only its required members, and the
// same record as the page receives it.

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::chat_attachments::testing {

inline nlohmann::ordered_json attachment(std::string id = "a1") {
  return {{"attachmentId", std::move(id)},
          {"threadId", "t1"},
          {"state", "draft"},
          {"sourceKind", "upload"},
          {"displayName", "notes.txt"},
          {"byteSize", 12},
          {"sha256", "abc"},
          {"family", "text"},
          {"preparationState", "ready"},
          {"preparation", {{"readable", "text"}, {"sectionCount", 1}}},
          {"promotions", nlohmann::ordered_json::array()},
          {"createdAt", "c"},
          {"updatedAt", "u"}};
}

inline constexpr const char* kWrittenAttachment =
    R"({"attachmentId":"a1","threadId":"t1","state":"draft","sourceKind":"upload",)"
    R"("displayName":"notes.txt","mimeType":null,"byteSize":12,"sha256":"abc","family":"text",)"
    R"("resourceId":null,"projectId":null,"preparationState":"ready","preparation":)"
    R"({"readable":"text","sectionCount":1,"locatorUnit":null,"failureCode":null,"message":null},)"
    R"("turnId":null,"promotions":[],"createdAt":"c","updatedAt":"u","sentAt":null})";

}  // namespace caldermoss::chat_attachments::testing
