// The markup gate: counts the attributes of each start tag before the parser reads it.
#include <cctype>

#include "platform/xml/xml_internal.h"

namespace {
// Runs raw input bytes through a small state machine that follows just enough markup to know when
// it is inside a start tag, and refuses the input once a tag holds more '=' signs than the limit.
// Scan gathers the first four bytes, Decide takes the unit size and byte order from them, Units
// cuts the bytes into code units, and Step moves the state by one unit. State, position and a
// half-read unit live in members, so the input may be split between calls at any byte. The first
// refusal stays in reason_ and stops further scanning.
std::atomic<unsigned> gMaxAttributes{kXmlDefaultMaxAttributes};

std::string Upper(std::string s) {
    // toupper is undefined for negative values, which a plain char above 0x7F can be, hence the
    // cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// `s` is `prefix` and then a number from `low` to `high`.
bool NumberedName(const std::string& s, const char* prefix, int low, int high) {
    if (!StartsWith(s, prefix)) return false;
    const std::string digits = s.substr(std::char_traits<char>::length(prefix));
    if (digits.empty() || digits.size() > 4 || digits[0] == '0') return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    const int n = std::stoi(digits);
    return n >= low && n <= high;
}

// Encodings in which the markup characters are the ASCII bytes (8-bit input) or the UTF-16 code
// units of the byte order the input began in.
bool Accepted(const std::string& name, int unitSize, bool bigEndian) {
    std::string n = Upper(name);
    if (unitSize == 2) return n == "UTF-16" || n == "UTF16" || n == (bigEndian ? "UTF-16BE" : "UTF-16LE");
    return n == "UTF-8" || n == "UTF8" || n == "US-ASCII" || n == "ASCII" || NumberedName(n, "ISO-8859-", 1, 16) ||
           NumberedName(n, "WINDOWS-", 1250, 1258);
}

// Longest XML declaration the gate follows, its runs of white space counted as one character.
constexpr size_t kMaxDeclaration = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// Zero restores the default instead of forbidding attributes.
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

// Empty while nothing is refused. The line is that of the '<' opening the current markup, not of
// the unit that broke the rule.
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
        // Too few bytes to tell the encoding: they wait in head_ for the next call.
        if (headLength_ < 4) return true;
        if (!Decide()) return false;
        // The four bytes were taken from p while filling head_, so they are scanned from there
        // first.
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
        for (bool* t : {text, tag, skip, dquoted, squoted}) t[size_t{'\r'}] = t[size_t{'\n'}] = true;
        text[size_t{'<'}] = true;
        for (unsigned char c : {'"', '\'', '=', '>'}) tag[c] = true;
        skip[size_t{'>'}] = true;
        dquoted[size_t{'"'}] = true;
        squoted[size_t{'\''}] = true;
    }
};
const StopTables kStops;
}  // namespace

void XmlMarkupGate::Units(const unsigned char* p, const unsigned char* end) {
    for (; p < end && reason_.empty(); ++p) {
        // Only 8-bit input past its byte order mark qualifies; states without a table need each
        // unit in Step.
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
                // Same effect as calling Step for each byte: a run of 10 from column 5 ends at
                // column 15.
                column_ += static_cast<uint64_t>(p - run);
                afterCr_ = false;
                atStart_ = false;
                // Without this, Step would read the byte at end.
                if (p == end) break;
            }
            Step(*p);
            continue;
        }
        // Byte order mark bytes bypass Step, so a '<' right after them still counts as the first
        // unit.
        if (skip_) {
            --skip_;
        } else if (unitSize_ == 1) {
            Step(*p);
        } else if (oddByte_ < 0) {
            // First half of a UTF-16 unit; it may wait here until the next Scan brings the other
            // half.
            oddByte_ = *p;
        } else {
            // Bytes 3C 00 give 0x003C when little-endian, 0x3C00 when big-endian.
            uint32_t lead = static_cast<uint32_t>(oddByte_);
            Step(bigEndian_ ? (lead << 8 | *p) : (static_cast<uint32_t>(*p) << 8 | lead));
            oddByte_ = -1;
        }
    }
}

// The input's code units, told from its first four bytes: a byte order mark, else the first
// characters "<?xm" in each encoding family the parser knows. The declaration, if any, is checked
// as soon as its encoding is read (the parser changes encoding there).
bool XmlMarkupGate::Decide() {
    const unsigned char* h = head_;
    auto is = [h](int a, int b, int c, int d) { return h[0] == a && h[1] == b && h[2] == c && h[3] == d; };
    tagLine_ = 1;
    tagColumn_ = 1;
    if (is(0, 0, 0, '<') || is('<', 0, 0, 0) || is(0, 0, '<', 0) || is(0, '<', 0, 0) || is(0, 0, 0xFE, 0xFF) ||
        is(0xFF, 0xFE, 0, 0) || is(0, 0, 0xFF, 0xFE) || is(0xFE, 0xFF, 0, 0)) {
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
            return;
        }
        run_ = c == '?';
        if (declaration_ && !declarationDone_) FollowDeclaration(c);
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

// Reads the XML declaration a character at a time, white space runs as one space. The encoding
// it names is checked when its closing quote comes, before the parser reads further: from there
// on the parser reads the bytes in that encoding, whatever the gate would see.
void XmlMarkupGate::FollowDeclaration(uint32_t c) {
    std::string& d = declarationText_;
    const char ch = c < 0x80 ? static_cast<char>(c) : '?';
    if (IsSpace(ch)) {
        if (!d.empty() && d.back() == ' ') return;
        d += ' ';
    } else {
        d += ch;
    }
    if (d.size() == 4 && (d.compare(0, 3, "xml") != 0 || d[3] != ' ')) {
        declarationDone_ = true;  // another processing instruction
        return;
    }
    if (d.size() > kMaxDeclaration) {
        Refuse("the XML declaration is longer than " + std::to_string(kMaxDeclaration) + " characters");
        return;
    }
    if (ignoreEncoding_ || (ch != '"' && ch != '\'') || d.size() < 4) return;
    // Pseudo-attributes: name = "value", each closed by the quote that opened it.
    size_t at = 4;
    while (at < d.size()) {
        while (at < d.size() && d[at] == ' ') ++at;
        const size_t name = at;
        while (at < d.size() && d[at] != '=' && d[at] != ' ') ++at;
        const std::string key = d.substr(name, at - name);
        while (at < d.size() && d[at] == ' ') ++at;
        if (at >= d.size() || d[at] != '=') return;
        ++at;
        while (at < d.size() && d[at] == ' ') ++at;
        if (at >= d.size() || (d[at] != '"' && d[at] != '\'')) return;
        const size_t close = d.find(d[at], at + 1);
        if (close == std::string::npos) return;
        if (key == "encoding") {
            declarationDone_ = true;
            std::string value = d.substr(at + 1, close - at - 1);
            if (!Accepted(value, unitSize_, bigEndian_))
                Refuse("the XML declaration names the encoding '" + value + "', which is not accepted here");
            return;
        }
        at = close + 1;
    }
}
