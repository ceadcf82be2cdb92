#include "netconf/requests.h"

#include "netconf/payload.h"

namespace qos {

namespace {

void AppendFilter(std::string& out, const std::optional<Filter>& f) {
  if (!f) return;
  out += "<filter type=\"";
  out += XmlEscape(f->Type);
  out += "\">";
  out += f->Inner;
  out += "</filter>";
}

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
  AppendFilter(out, r.Filter_);
  out += "</get>";
  return out;
}

std::string RequestXml(const GetConfigReq& r) {
  std::string out = "<get-config>";
  AppendDatastore(out, "source", r.Source);
  AppendFilter(out, r.Filter_);
  out += "</get-config>";
  return out;
}

std::string RequestXml(const EditConfigReq& r) {
  std::string out = "<edit-config>";
  AppendDatastore(out, "target", r.Target);
  if (!r.DefaultOperation.empty()) {
    out += "<default-operation>";
    out += XmlEscape(r.DefaultOperation);
    out += "</default-operation>";
  }
  if (r.Config) {
    out += "<config>";
    out += *r.Config;
    out += "</config>";
  }
  if (!r.Url.empty()) {
    out += "<url>";
    out += XmlEscape(r.Url);
    out += "</url>";
  }
  out += "</edit-config>";
  return out;
}

}  // namespace qos
