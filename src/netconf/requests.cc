/*
 * Turns each request record into its operation element by appending strings in a fixed order;
 * NetconfSession::Call takes such text and adds the rpc wrapper and message-id.
 */
#include "netconf/requests.h"

#include "netconf/payload.h"

namespace qos {

namespace {

void AppendFilter(std::string& out, const std::optional<Filter>& f) {
  if (!f) return;
  out += "<filter type=\"";
  out += XmlEscape(f->type);
  out += "\">";
  out += f->inner;
  out += "</filter>";
}

// The store becomes an element name, which escaping cannot help, so it must already be a valid XML
// name: "source" with "running" yields a source element holding an empty running element.
void AppendDatastore(std::string& out, std::string_view element, const std::string& store) {
  out += '<';
  out += element;
  out += "><";
  out += store;
  out += "/></";
  out += element;
  out += '>';
}

}  // namespace

std::string RequestXml(const GetReq& r) {
  std::string out = "<get>";
  AppendFilter(out, r.filter);
  out += "</get>";
  return out;
}

std::string RequestXml(const GetConfigReq& r) {
  std::string out = "<get-config>";
  AppendDatastore(out, "source", r.source);
  AppendFilter(out, r.filter);
  out += "</get-config>";
  return out;
}

std::string RequestXml(const EditConfigReq& r) {
  std::string out = "<edit-config>";
  AppendDatastore(out, "target", r.target);
  if (!r.default_operation.empty()) {
    out += "<default-operation>";
    out += XmlEscape(r.default_operation);
    out += "</default-operation>";
  }
  // Presence decides here, not length: an engaged but empty string still writes an empty config
  // element.
  if (r.config) {
    out += "<config>";
    out += *r.config;
    out += "</config>";
  }
  if (!r.url.empty()) {
    out += "<url>";
    out += XmlEscape(r.url);
    out += "</url>";
  }
  out += "</edit-config>";
  return out;
}

}  // namespace qos
