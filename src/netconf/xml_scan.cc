#include "netconf/xml_scan.h"

#include <optional>

#include "base/strf.h"
#include "netconf/xml_scanner.h"

namespace qos {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool EndsName(char c) { return IsSpace(c) || c == '/' || c == '>' || c == '='; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  Result<XmlEnvelope> Run() {
    XmlEnvelope env;
    // Prolog: declaration, comments, processing instructions, blanks.
    for (;;) {
      SkipSpace();
      if (i_ >= t_.size()) return Fail(SyntaxError("no root element"));
      if (!SkipMisc()) break;
      if (err_) return Fail(*err_);
    }
    if (t_[i_] != '<') return Fail(SyntaxError("text before the root element"));
    if (t_.substr(i_).starts_with("<!")) return Fail(SyntaxError("DOCTYPE is not accepted"));
    std::vector<std::string_view> open;
    auto root = StartTag(&env.attributes);
    if (!root) return Fail(*err_);
    env.root = std::string(root->name);
    if (root->empty) return Epilog(std::move(env));
    open.push_back(root->name);

    while (!open.empty()) {
      std::size_t lt = t_.find('<', i_);
      if (lt == std::string_view::npos) return Fail(SyntaxError(strf("element <%s> is not closed", open.back())));
      i_ = lt;
      if (SkipMisc()) {
        if (err_) return Fail(*err_);
        continue;
      }
      if (t_.substr(i_).starts_with("<!")) return Fail(SyntaxError("unexpected markup declaration"));
      if (t_.substr(i_).starts_with("</")) {
        std::size_t at = i_;
        i_ += 2;
        std::string_view name = Name();
        SkipSpace();
        if (name.empty() || i_ >= t_.size() || t_[i_] != '>') return Fail(SyntaxError("malformed end tag"));
        ++i_;
        if (name != open.back()) return Fail(SyntaxError(strf("end tag </%s> closes <%s>", name, open.back())));
        open.pop_back();
        if (open.size() == 1) {
          env.children.back().content_end = at;
          env.children.back().end = i_;
        }
        continue;
      }
      std::size_t at = i_;
      auto tag = StartTag(nullptr);
      if (!tag) return Fail(*err_);
      if (open.size() == 1) {
        env.children.push_back(
            XmlChild{std::string(tag->name), at, i_, i_, tag->empty ? i_ : std::string_view::npos});
      }
      // The open names are per-level state: bounded like every XML reader.
      const std::size_t depth = open.size() + 1;
      if (depth > static_cast<std::size_t>(kMaxXmlDepth)) return Fail(XmlTooDeep());
      if (!tag->empty) open.push_back(tag->name);
    }
    return Epilog(std::move(env));
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty;
  };

  Error SyntaxError(const std::string& what) const {
    return Errorf("XML syntax error at byte %d: %s", static_cast<int64_t>(i_), what);
  }

  void SkipSpace() {
    while (i_ < t_.size() && IsSpace(t_[i_])) ++i_;
  }

  // Steps over a comment, CDATA section or processing instruction at i_.
  // False when none starts there; sets err_ when one is not closed.
  bool SkipMisc() {
    std::string_view rest = t_.substr(i_);
    std::string_view close;
    if (rest.starts_with("<!--")) {
      close = "-->";
    } else if (rest.starts_with("<![CDATA[")) {
      close = "]]>";
    } else if (rest.starts_with("<?")) {
      close = "?>";
    } else {
      return false;
    }
    std::size_t end = t_.find(close, i_ + 2);
    if (end == std::string_view::npos) {
      err_ = SyntaxError("unterminated comment, CDATA section or processing instruction");
      return true;
    }
    i_ = end + close.size();
    return true;
  }

  std::string_view Name() {
    std::size_t b = i_;
    while (i_ < t_.size() && !EndsName(t_[i_]) && t_[i_] != '<') ++i_;
    return t_.substr(b, i_ - b);
  }

  // A start tag at i_ ('<'); collects attributes when asked.
  std::optional<Tag> StartTag(std::vector<std::pair<std::string, std::string>>* attrs) {
    ++i_;
    std::string_view name = Name();
    if (name.empty()) {
      err_ = SyntaxError("malformed start tag");
      return std::nullopt;
    }
    for (;;) {
      std::size_t before = i_;
      SkipSpace();
      if (i_ >= t_.size()) break;
      char c = t_[i_];
      if (c == '>') {
        ++i_;
        return Tag{name, false};
      }
      if (c == '/') {
        if (i_ + 1 < t_.size() && t_[i_ + 1] == '>') {
          i_ += 2;
          return Tag{name, true};
        }
        break;
      }
      if (i_ == before) break;  // attributes need blanks before them
      std::string_view attr = Name();
      SkipSpace();
      if (attr.empty() || i_ >= t_.size() || t_[i_] != '=') break;
      ++i_;
      SkipSpace();
      if (i_ >= t_.size() || (t_[i_] != '"' && t_[i_] != '\'')) break;
      std::size_t close = t_.find(t_[i_], i_ + 1);
      if (close == std::string_view::npos) break;
      if (attrs) attrs->emplace_back(attr, t_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
    }
    err_ = SyntaxError(strf("malformed start tag <%s>", name));
    return std::nullopt;
  }

  Result<XmlEnvelope> Epilog(XmlEnvelope env) {
    for (;;) {
      SkipSpace();
      if (i_ >= t_.size()) return env;
      if (!SkipMisc()) return Fail(SyntaxError("content after the root element"));
      if (err_) return Fail(*err_);
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::optional<qos::Error> err_;
};

}  // namespace

std::string_view XmlLocalName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Result<XmlEnvelope> ScanEnvelope(std::string_view text) {
  return Scanner(text).Run();
}

}  // namespace qos
