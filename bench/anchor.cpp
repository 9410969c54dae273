// The benchmarks' yardstick: rewrites an XPS package entry by entry with zlib (inflate, then
// deflate at the default level), and passes every FixedPage through libxml2's SAX2 push parser,
// writing its elements, attributes and text back as UTF-8. No print-ticket work, no layout:
// the least a filter pipeline that reads and rewrites every page must do.
//   bench_anchor INPUT.xps OUTPUT.xps
#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads four bytes, low byte first: 50 4B 05 06 gives 0x06054b50.
uint32_t Le32(const std::string& b, size_t at) {
    if (at + 4 > b.size()) throw std::runtime_error("truncated archive");
    // Each char goes through uint8_t, because a negative one would sign-extend and fill the higher
    // bits. The top byte is widened first to keep its shift out of an int's sign bit.
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t Le16(const std::string& b, size_t at) {
    if (at + 2 > b.size()) throw std::runtime_error("truncated archive");
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
void Put16(std::string* o, uint32_t v) {
    o->push_back(static_cast<char>(v & 0xFF));
    o->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* o, uint32_t v) {
    Put16(o, v & 0xFFFF);
    Put16(o, v >> 16);
}

// Points the stream at the whole input and the whole output buffer.
void Point(z_stream* z, const std::string& in, std::string* out) {
    // zlib takes next_in without const by default but does not write through it.
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z->avail_in = static_cast<uInt>(in.size());
    z->next_out = reinterpret_cast<Bytef*>(out->data());
    z->avail_out = static_cast<uInt>(out->size());
}

std::string Inflate(const std::string& in, size_t size) {
    std::string out(size, '\0');
    z_stream z{};
    // Negative window bits select raw deflate, the form ZIP entries use, without zlib's header and
    // checksum.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
    Point(&z, in, &out);
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // Data longer than size runs out of room before Z_STREAM_END; shorter data gets there with
    // total_out too small. Both tests are needed.
    if (rc != Z_STREAM_END || z.total_out != size) throw std::runtime_error("bad deflate data");
    return out;
}

std::string Deflate(const std::string& in) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the worst case for these settings, so one Z_FINISH call is enough; the
    // string is cut to its real length afterwards.
    std::string out(deflateBound(&z, in.size()), '\0');
    Point(&z, in, &out);
    const int rc = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    return out;
}

// ---- page markup through SAX2 and back ----
struct Writer {
    std::string out;
    bool open = false;  // a start tag waits for its ">"
    void Close() {
        if (open) out += '>';
        open = false;
    }
    void Escaped(const xmlChar* s, int n, bool attribute) {
        for (int i = 0; i < n; ++i) {
            const char c = static_cast<char>(s[i]);
            switch (c) {
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '&': out += "&amp;"; break;
                // Attribute values are written in double quotes, so only there would a bare quote
                // end the value.
                case '"': out += attribute ? "&quot;" : "\""; break;
                default: out += c;
            }
        }
    }
    void Name(const xmlChar* prefix, const xmlChar* local) {
        if (prefix) {
            out += reinterpret_cast<const char*>(prefix);
            out += ':';
        }
        out += reinterpret_cast<const char*>(local);
    }
};

void StartElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int nbNs,
                  const xmlChar** ns, int nbAttributes, int, const xmlChar** attributes) {
    // RewritePage passes no user data, so libxml2 hands the callbacks its parser context, and the
    // Writer is found through _private.
    Writer* w = static_cast<Writer*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    w->Close();
    w->out += '<';
    w->Name(prefix, local);
    for (int i = 0; i < nbNs; ++i) {
        w->out += ns[2 * i] ? " xmlns:" : " xmlns";
        if (ns[2 * i]) w->out += reinterpret_cast<const char*>(ns[2 * i]);
        w->out += "=\"";
        w->Escaped(ns[2 * i + 1], static_cast<int>(std::strlen(reinterpret_cast<const char*>(ns[2 * i + 1]))), true);
        w->out += '"';
    }
    for (int i = 0; i < nbAttributes; ++i) {
        const xmlChar** a = attributes + 5 * i;  // local, prefix, URI, value, end
        w->out += ' ';
        w->Name(a[1], a[0]);
        w->out += "=\"";
        // Values are not null-terminated: a[3] is the first byte and a[4] one past the last.
        w->Escaped(a[3], static_cast<int>(a[4] - a[3]), true);
        w->out += '"';
    }
    w->open = true;
}

void EndElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
    Writer* w = static_cast<Writer*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    // Nothing has been written since the start tag, so the element is empty and gets the short
    // form, even if the input had separate start and end tags.
    if (w->open) {
        w->out += "/>";
        w->open = false;
        return;
    }
    w->out += "</";
    w->Name(prefix, local);
    w->out += '>';
}

void Characters(void* ctx, const xmlChar* text, int n) {
    Writer* w = static_cast<Writer*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    // The parser may deliver one run of text in several calls; only the first finds a tag to
    // close.
    w->Close();
    w->Escaped(text, n, false);
}

std::string RewritePage(const std::string& markup) {
    xmlSAXHandler sax{};
    // Without this magic number libxml2 ignores the namespace-aware element handlers. Comments and
    // processing instructions have no handler, so they are dropped.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = StartElement;
    sax.endElementNs = EndElement;
    sax.characters = Characters;
    Writer w;
    w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    xmlParserCtxtPtr ctx = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    if (!ctx) throw std::runtime_error("xmlCreatePushParserCtxt");
    ctx->_private = &w;
    xmlCtxtUseOptions(ctx, XML_PARSE_NONET);
    const size_t block = 65536;
    int rc = 0;
    // A page of 150000 bytes goes in as 65536, 65536 and 18928. The first error ends the loop.
    for (size_t at = 0; rc == 0 && at < markup.size(); at += block)
        rc = xmlParseChunk(ctx, markup.data() + at, static_cast<int>(std::min(block, markup.size() - at)), 0);
    // The empty final chunk says the input is over; only then can the parser report elements left
    // open.
    if (rc == 0) rc = xmlParseChunk(ctx, nullptr, 0, 1);
    const bool ok = rc == 0 && ctx->wellFormed;
    xmlFreeParserCtxt(ctx);
    if (!ok) throw std::runtime_error("a page is not well-formed");
    return w.out;
}

// Looks at the last extension only, ignoring case: "1.FPAGE" is a page, "1.fpage.rels" is not.
bool IsPage(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".fpage";
}

// ---- the archive ----
void Rewrite(const std::string& in, std::string* out) {
    // The end record is 22 bytes long plus an optional comment, so the search starts 22 bytes from
    // the end and steps back one byte at a time. Passing offset 0 gives npos.
    size_t eocd = in.size() >= 22 ? in.size() - 22 : std::string::npos;
    while (eocd != std::string::npos && Le32(in, eocd) != 0x06054b50) eocd = eocd ? eocd - 1 : std::string::npos;
    if (eocd == std::string::npos) throw std::runtime_error("no end of central directory");
    const uint16_t count = Le16(in, eocd + 10);
    size_t at = Le32(in, eocd + 16);
    std::string central;
    for (uint16_t i = 0; i < count; ++i) {
        if (Le32(in, at) != 0x02014b50) throw std::runtime_error("bad central directory");
        const uint16_t method = Le16(in, at + 10);
        // Sizes are read here because a local header may hold zeros, with the real sizes in a data
        // descriptor after the data.
        const uint32_t packed = Le32(in, at + 20), size = Le32(in, at + 24);
        const uint16_t nameLength = Le16(in, at + 28), extra = Le16(in, at + 30), comment = Le16(in, at + 32);
        const uint32_t local = Le32(in, at + 42);
        const std::string name = in.substr(at + 46, nameLength);
        // 46 is the fixed part of a record: with a 10-byte name, 4 extra bytes and no comment, the
        // next one is 60 bytes on.
        at += 46u + nameLength + extra + comment;
        // The local header's own lengths are used, since its extra field can differ from the
        // central one. Its fixed part is 30 bytes.
        const size_t data = local + 30u + Le16(in, local + 26) + Le16(in, local + 28);
        if (data + packed > in.size()) throw std::runtime_error("entry leaves the archive");
        std::string bytes = in.substr(data, packed);
        if (method == 8) bytes = Inflate(bytes, size);
        else if (method != 0) throw std::runtime_error("unknown compression method");
        if (IsPage(name)) bytes = RewritePage(bytes);
        // Taken after the page rewrite: the checksum and both sizes must describe the bytes this
        // archive holds.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
        const std::string packedOut = Deflate(bytes);
        const uint32_t offset = static_cast<uint32_t>(out->size());
        std::string header;
        Put32(&header, 0x04034b50);
        Put16(&header, 20);
        Put16(&header, 0);
        Put16(&header, 8);
        Put32(&header, 0);  // time and date
        Put32(&header, crc);
        Put32(&header, static_cast<uint32_t>(packedOut.size()));
        Put32(&header, static_cast<uint32_t>(bytes.size()));
        Put16(&header, nameLength);
        Put16(&header, 0);
        *out += header + name + packedOut;
        Put32(&central, 0x02014b50);
        Put16(&central, 20);
        // The 26 bytes after the local signature, from the version needed to the extra length,
        // have the same layout in a central record, so they are copied as they are.
        central += header.substr(4, 26);
        Put16(&central, 0);  // comment
        Put16(&central, 0);  // disk
        Put16(&central, 0);  // internal attributes
        Put32(&central, 0);  // external attributes
        Put32(&central, offset);
        central += name;
    }
    const uint32_t start = static_cast<uint32_t>(out->size());
    *out += central;
    Put32(out, 0x06054b50);
    Put32(out, 0);
    Put16(out, count);
    Put16(out, count);
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, start);
    Put16(out, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_anchor INPUT.xps OUTPUT.xps\n");
        return 2;
    }
    try {
        std::ifstream file(argv[1], std::ios::binary);
        if (!file) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const std::string in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string out;
        // The output file is opened only after the whole rewrite has succeeded, so bad input
        // leaves an existing file as it was.
        Rewrite(in, &out);
        std::ofstream result(argv[2], std::ios::binary);
        result << out;
        // Flushing here brings a failed write to light while it can still change the exit status.
        if (!result.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_anchor: %s\n", e.what());
        return 1;
    }
    return 0;
}
