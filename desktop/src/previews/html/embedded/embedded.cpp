#include "previews/html/embedded/embedded.hpp"

#include <fmt/format.h>

#include "previews/html/policy/policy.hpp"

namespace caldermoss::html_previews::embedded {

std::string shell(std::string_view handle, const std::optional<std::string>& scenario) {
  // The handle and the scenario id are of alphabets that need no quoting inside a script string.
  // Only the preview's own document (same origin, exact path) may report; the front end checks
  // the frame and the handle again on its side.
  return fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Interactive HTML preview</title>"
      "<style>html,body{{margin:0;height:100%}}"
      "iframe{{display:block;width:100%;height:100%;border:0}}</style></head><body><script>"
      "(()=>{{"
      "const handle=\"{0}\";"
      "const address=\"{1}\";"
      "const frame=document.createElement(\"iframe\");"
      "frame.title=\"Preview document\";"
      "frame.allowFullscreen=true;"
      "let ready=false;"
      "const post=(type)=>window.parent.postMessage({{type,handle}},\"*\");"
      "frame.addEventListener(\"load\",()=>{{"
      "let doc=null;"
      "try{{doc=frame.contentDocument;"
      "if(!doc||doc.location.pathname!==\"/\"+handle+\"/document\")return;}}"
      "catch(error){{return;}}"
      "if(!ready){{ready=true;post(\"{2}\");}}"
      "doc.addEventListener(\"keydown\",(event)=>{{"
      "if(event.key!==\"Escape\"||event.defaultPrevented)return;"
      "if(doc.querySelector(\"dialog[open]\"))return;"
      "event.preventDefault();"
      "post(\"{3}\");"
      "}});"
      "}});"
      "frame.src=address;"
      "document.body.appendChild(frame);"
      "}})();"
      "</script></body></html>",
      handle, policy::document_address(handle, scenario), kReadyMessage, kEscapeMessage);
}

}  // namespace caldermoss::html_previews::embedded
