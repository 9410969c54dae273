// The markup gate: counts the attributes of each start tag before the parser reads it.
#include <cctype>

#include "platform/xml/xml_internal.h"

namespace {
std::atomic<unsigned> gMaxAttributes{kXmlDefaultMaxAttributes};

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Encodings in which the markup characters are the ASCII bytes (8-bit input) or the UTF-16 code
// units of the byte order the input began in.
bool Accepted(const std::string& name, int unitSize, bool bigEndian) {
    std::string n = Upper(name);
    if (unitSize == 2) return n == "UTF-16" || n == "UTF16" || n == (bigEndian ? "UTF-16BE" : "UTF-16LE");
    return n == "UTF-8" || n == "UTF8" || n == "US-ASCII" || n == "ASCII" || StartsWith(n, "ISO-8859-") ||
           StartsWith(n, "WINDOWS-125");
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

XML_API void XmlSetMaxAttributes(unsigned count) { gMaxAttributes = count ? count : kXmlDefaultMaxAttributes; }
XML_API unsigned XmlMaxAttributes() { return gMaxAttributes; }

XML_API XmlParseSettings XmlParseSettings::Current(bool preserveWhiteSpace) {
    XmlParseSettings s;
    s.maxAttributes = XmlMaxAttributes();
    s.maxDepth = XmlMaxDepth();
    s.preserveWhiteSpace = preserveWhiteSpace;
    return s;
}

XML_API XmlMarkupGate::XmlMarkupGate() : limit_(XmlMaxAttributes()) {}
XML_API XmlMarkupGate::XmlMarkupGate(unsigned limit) : limit_(limit) {}

XML_API std::string XmlMarkupGate::Error() const {
    return reason_.empty() ? reason_ : reason_ + " (line " + std::to_string(tagLine_) + ")";
}

XML_API std::string XmlMarkupGate::Check(const char* data, size_t length) {
    XmlMarkupGate gate;
    gate.Scan(data, length);
    return gate.Error();
}

XML_API bool XmlMarkupGate::Scan(const char* data, size_t length) {
    if (!reason_.empty()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = p + length;
    if (!unitSize_) {
        while (headLength_ < 4 && p < end) head_[headLength_++] = *p++;
        if (headLength_ < 4) return true;
        if (!Decide()) return false;
        Units(head_, head_ + 4);
    }
    Units(p, end);
    return reason_.empty();
}

namespace {
// For the states that most bytes pass in, the bytes Step must see: those that change the state,
// and line breaks. Tables for Text, Tag, Skip, and Quoted by '"' and by '\''.
struct StopTables {
    bool text[256] = {}, tag[256] = {}, skip[256] = {}, dquoted[256] = {}, squoted[256] = {};
    StopTables() {
        for (bool* t : {text, tag, skip, dquoted, squoted}) t['\r'] = t['\n'] = true;
        text['<'] = true;
        for (unsigned char c : {'"', '\'', '=', '>'}) tag[c] = true;
        skip['>'] = true;
        dquoted['"'] = true;
        squoted['\''] = true;
    }
};
const StopTables kStops;
}  // namespace

void XmlMarkupGate::Units(const unsigned char* p, const unsigned char* end) {
    for (; p < end && reason_.empty(); ++p) {
        if (unitSize_ == 1 && !skip_) {
            // A run of bytes that only move the column, passed at once.
            const bool* stops = state_ == State::Text     ? kStops.text
                                : state_ == State::Tag    ? kStops.tag
                                : state_ == State::Skip   ? kStops.skip
                                : state_ == State::Quoted ? (quote_ == '"' ? kStops.dquoted : kStops.squoted)
                                                          : nullptr;
            if (stops && !stops[*p]) {
                const unsigned char* run = p;
                while (p < end && !stops[*p]) ++p;
                column_ += static_cast<uint64_t>(p - run);
                afterCr_ = false;
                atStart_ = false;
                if (p == end) break;
            }
            Step(*p);
            continue;
        }
        if (skip_) {
            --skip_;
        } else if (unitSize_ == 1) {
            Step(*p);
        } else if (oddByte_ < 0) {
            oddByte_ = *p;
        } else {
            uint32_t lead = static_cast<uint32_t>(oddByte_);
            Step(bigEndian_ ? (lead << 8 | *p) : (static_cast<uint32_t>(*p) << 8 | lead));
            oddByte_ = -1;
        }
    }
}

// The input's code units, told from its first four bytes as the parser tells them.
bool XmlMarkupGate::Decide() {
    const unsigned char* h = head_;
    auto is = [h](int a, int b, int c, int d) { return h[0] == a && h[1] == b && h[2] == c && h[3] == d; };
    tagLine_ = 1;
    tagColumn_ = 1;
    if (is(0, 0, 0, '<') || is('<', 0, 0, 0) || is(0, 0, '<', 0) || is(0, '<', 0, 0)) {
        Refuse("the input is in UCS-4, which is not accepted");
        return false;
    }
    if (is(0x4C, 0x6F, 0xA7, 0x94)) {
        Refuse("the input is in EBCDIC, which is not accepted");
        return false;
    }
    unitSize_ = 1;
    if (h[0] == 0xEF && h[1] == 0xBB && h[2] == 0xBF) {
        skip_ = 3;
    } else if ((h[0] == 0xFE && h[1] == 0xFF) || (h[0] == 0xFF && h[1] == 0xFE)) {
        unitSize_ = 2;
        bigEndian_ = h[0] == 0xFE;
        skip_ = 2;
    } else if (is('<', 0, '?', 0) || is(0, '<', 0, '?')) {
        unitSize_ = 2;
        bigEndian_ = h[0] == 0;
    }
    tagLine_ = 0;
    tagColumn_ = 0;
    return true;
}

void XmlMarkupGate::Refuse(const std::string& reason) {
    if (reason_.empty()) reason_ = reason;
}

void XmlMarkupGate::Step(uint32_t c) {
    if (c == '\n' && afterCr_) {
        afterCr_ = false;
    } else if (c == '\n' || c == '\r') {
        ++line_;
        column_ = 0;
        afterCr_ = c == '\r';
    } else {
        afterCr_ = false;
        ++column_;
    }
    bool first = atStart_;
    atStart_ = false;
    switch (state_) {
    case State::Text:
        if (c == '<') {
            state_ = State::Open;
            tagLine_ = line_;
            tagColumn_ = column_;
            declaration_ = first;
        }
        return;
    case State::Open:
        if (c == '!') {
            state_ = State::Bang;
            expect_ = nullptr;
        } else if (c == '?') {
            state_ = State::Pi;
            run_ = 0;
            declarationText_.clear();
        } else if (c == '/') {
            state_ = State::Skip;
        } else {
            state_ = State::Tag;
            count_ = 0;
        }
        return;
    case State::Bang:
        if (!expect_ && c == '-') {
            expect_ = "-";
            opens_ = State::Comment;
            return;
        }
        if (!expect_ && c == '[') {
            expect_ = "CDATA[";
            opens_ = State::CData;
            return;
        }
        if (expect_ && c == static_cast<unsigned char>(*expect_)) {
            if (*++expect_ == '\0') {
                state_ = opens_;
                run_ = 0;
            }
            return;
        }
        state_ = State::Skip;
        [[fallthrough]];
    case State::Skip:
        if (c == '>') state_ = State::Text;
        return;
    case State::Comment:
    case State::CData:
        if (c == (state_ == State::Comment ? '-' : ']')) {
            ++run_;
            return;
        }
        if (c == '>' && run_ >= 2) state_ = State::Text;
        run_ = 0;
        return;
    case State::Pi:
        if (c == '>' && run_) {
            state_ = State::Text;
            if (declaration_) CheckDeclaration();
            return;
        }
        run_ = c == '?';
        if (declaration_ && declarationText_.size() < 512) declarationText_ += c < 0x80 ? static_cast<char>(c) : '?';
        return;
    case State::Tag:
        if (c == '"' || c == '\'') {
            quote_ = c;
            state_ = State::Quoted;
        } else if (c == '=' && ++count_ > limit_) {
            Refuse("an element has more than " + std::to_string(limit_) + " attributes");
        } else if (c == '>') {
            state_ = State::Text;
        }
        return;
    case State::Quoted:
        if (c == quote_) state_ = State::Tag;
        return;
    }
}

// The encoding an XML declaration names must be one the scan follows.
void XmlMarkupGate::CheckDeclaration() {
    const std::string& d = declarationText_;
    if (ignoreEncoding_ || d.size() < 4 || d.compare(0, 3, "xml") != 0 || !IsSpace(d[3])) return;
    size_t at = d.find("encoding");
    if (at == std::string::npos) return;
    at += 8;
    while (at < d.size() && IsSpace(d[at])) ++at;
    if (at >= d.size() || d[at] != '=') return;
    ++at;
    while (at < d.size() && IsSpace(d[at])) ++at;
    if (at >= d.size() || (d[at] != '"' && d[at] != '\'')) return;
    size_t close = d.find(d[at], at + 1);
    if (close == std::string::npos) return;
    std::string name = d.substr(at + 1, close - at - 1);
    if (!Accepted(name, unitSize_, bigEndian_))
        Refuse("the XML declaration names the encoding '" + name + "', which is not accepted here");
}
