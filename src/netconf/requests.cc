/*
 * Turns each request struct into the XML of its NETCONF operation element, without the enclosing
 * rpc element. The argument's type picks the RequestXml overload, which appends its parts in order
 * to one string through the shared helpers. Leaf values are escaped here, while filter bodies,
 * config contents and datastore names go in as they stand, so callers must supply those well
 * formed.
 */
#include "netconf/requests.h"

#include "base/strf.h"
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

// The store becomes an element name, not text: "source" with "running" gives
// <source><running/></source>.
void AppendDatastore(std::string& out, std::string_view element, const std::string& store) {
  out += '<';
  out += element;
  out += "><";
  out += store;
  out += "/></";
  out += element;
  out += '>';
}

// An empty value writes no element, so optional leaves can be passed unchecked.
void AppendLeaf(std::string& out, std::string_view element, std::string_view value) {
  if (value.empty()) return;
  out += '<';
  out += element;
  out += '>';
  out += XmlEscape(value);
  out += "</";
  out += element;
  out += '>';
}

std::string Wrapped(std::string_view element, std::string_view inner) {
  if (inner.empty()) return "<" + std::string(element) + "/>";
  return Strf("<%s>%s</%s>", element, inner, element);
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
  // Tested for presence, not emptiness: a config set to "" still sends an empty <config> element.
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

std::string RequestXml(const LockReq& r) {
  std::string out = "<lock>";
  AppendDatastore(out, "target", r.target);
  out += "</lock>";
  return out;
}

std::string RequestXml(const UnlockReq& r) {
  std::string out = "<unlock>";
  AppendDatastore(out, "target", r.target);
  out += "</unlock>";
  return out;
}

std::string RequestXml(const ValidateReq& r) {
  std::string out = "<validate>";
  AppendDatastore(out, "source", r.source);
  out += "</validate>";
  return out;
}

std::string RequestXml(const CommitReq& r) {
  std::string inner;
  // The timeout and persist leaves have meaning only in a confirmed commit, so they are dropped
  // otherwise. With confirmed, timeout 120 and no persist or persist_id, inner is
  // <confirmed/><confirm-timeout>120</confirm-timeout>; a timeout of 0 or less leaves the server's
  // default.
  if (r.confirmed) {
    inner += "<confirmed/>";
    if (r.confirm_timeout > 0) AppendLeaf(inner, "confirm-timeout", Strf("%d", r.confirm_timeout));
    AppendLeaf(inner, "persist", r.persist);
  }
  // Outside the branch because a plain commit also needs it, to confirm an earlier persistent one.
  AppendLeaf(inner, "persist-id", r.persist_id);
  return Wrapped("commit", inner);
}

std::string RequestXml(const CancelCommitReq& r) {
  std::string inner;
  AppendLeaf(inner, "persist-id", r.persist_id);
  return Wrapped("cancel-commit", inner);
}

std::string RequestXml(const DiscardChangesReq&) { return "<discard-changes/>"; }

}  // namespace qos
