// Package reader: an XPS or OpenXPS package into pipeline parts, one page at a time (the walk
// over sequence, documents and pages, and the entry point).
#include "platform/pipeline/package/package_reader.h"
#include "platform/pipeline/package/package_zip.h"
#include "platform/pipeline/runtime.h"
#include "platform/xml/msxml.h"

#include <algorithm>
#include <deque>

namespace xpspackage::reading {

// Walks a package top down and hands its parts to a consumer: the document, the sequence, then
// each fixed document followed by its pages. Run finds the start part through the package
// relationships and calls ReadDocument for each reference; that calls ReadPage as page references
// come out of the streamed markup. ReadPage copies the markup to the consumer while
// CollectMarkupRefs gathers the parts it names, which are attached before the page is sent. Use
// marks set on the way catch repeated parts and tell Carry which relationship targets to leave
// out. Failures go through Fail, which must not return.
void CollectMarkupRefs(std::string_view local, const std::vector<XmlAttr>& attrs, std::vector<std::string>* refs) {
    // Keeps the part name only: " /a.odttf#1 " gives "/a.odttf". A value that is just a fragment,
    // such as "#x", comes out empty and is dropped.
    auto add = [&](std::string_view v) {
        size_t hash = v.find('#');
        if (hash != std::string_view::npos) v = v.substr(0, hash);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!v.empty()) refs->emplace_back(v);
    };
    // Word n, counted from 0; a '}' ends a word as a blank does. In "{ColorConvertedBitmap /a.jpg
    // /p.icc}" word 1 is "/a.jpg" and word 2 is "/p.icc". The scan never moves past a '}', so a
    // missing word comes out empty and add ignores it.
    auto token = [](std::string_view v, int n) -> std::string_view {
        size_t pos = 0;
        for (int i = 0;; ++i) {
            while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t' || v[pos] == '\n' || v[pos] == '\r')) ++pos;
            size_t end = pos;
            while (end < v.size() && v[end] != ' ' && v[end] != '\t' && v[end] != '\n' && v[end] != '\r' &&
                   v[end] != '}')
                ++end;
            if (i == n) return v.substr(pos, end - pos);
            if (end >= v.size()) return {};
            pos = end;
        }
    };
    for (const XmlAttr& a : attrs) {
        if (!a.ns.empty()) continue;
        std::string_view v = a.value;
        if (a.local == "FontUri") {
            add(v);
        } else if (a.local == "ImageSource") {
            // This form names two parts, the image and its colour profile. Other values that start
            // with '{' are markup extensions such as {StaticResource x}, which hold a key and not
            // a part name.
            if (v.rfind("{ColorConvertedBitmap", 0) == 0) {
                add(token(v, 1));
                add(token(v, 2));
            } else if (!v.empty() && v.front() != '{') {
                add(v);
            }
        } else if (a.local == "Source" && local == "ResourceDictionary") {
            // Source names a part only on this element, so the element name is tested as well.
            add(v);
        } else if (v.rfind("ContextColor ", 0) == 0) {
            // A colour can stand in many attributes, so it is known by its value: in "ContextColor
            // /p.icc 1,0,0" word 1 is the profile.
            add(token(v, 1));
        }
    }
}

void Reader::Run() {
    Open();
    ReadContentTypes();
    // ReadPage reads the refs counts to decide which parts leave the cache, so they must be
    // complete before the first page.
    CountRelationshipUses();
    std::vector<Rel> pkgRels = ReadRels("/", "/_rels/.rels");
    // Both point into pkgRels, which must stay unchanged while they are used.
    const Rel* start = nullptr;
    const Rel* thumb = nullptr;
    for (const Rel& r : pkgRels) {
        if (r.external) continue;
        if (IsOneOf(r.type, kRelFixedRepXps, kRelFixedRepOxps)) {
            // A second start relationship fails even when it names the same part, while of several
            // thumbnails the first is taken.
            if (start) Fail(kPackageErrorFormat, "the package has more than one start part (FixedRepresentation relationship)");
            start = &r;
            flavor_ = EqualsNoCase(r.type, kRelFixedRepOxps) ? XpsFlavor::OpenXps : XpsFlavor::Xps;
        } else if (EqualsNoCase(r.type, kRelThumbnail) && !thumb) {
            thumb = &r;
        }
    }
    if (!start)
        Fail(kPackageErrorFormat,
             Lookup("/_rels/.rels") ? "no start part: /_rels/.rels has no FixedRepresentation relationship"
                                    : "no start part: the package has no relationships part /_rels/.rels");
    // Set before the start part is looked up, so the caller learns the flavor even when the read
    // fails later.
    if (options_.flavorRead) *options_.flavorRead = flavor_;
    Entry seq = Require(start->target, "start part", "/_rels/.rels");
    std::string ct = ContentTypeOf(seq);
    if (!EqualsNoCase(ct, kCtSequence))
        Fail(kPackageErrorFormat, "the start part " + Q(seq.name) + " is not a fixed document sequence (content type " +
                                      Q(ct) + ")");
    // Marked before the first Carry, which would otherwise copy the sequence as a plain part if
    // another relationship named it.
    MarkUse(seq, UseSequence);
    sequence_ = seq;

    // The document.
    CheckCancel();
    ComPtr<IPrintWriteStream> stream;
    ComPtr<IXpsDocument> doc = NewPart<IXpsDocument>("/", IID_IXpsDocument, stream);
    // The document part has no content of its own, so its stream is closed unwritten.
    CloseStream(stream, "/");
    if (thumb) {
        Entry t = Require(thumb->target, "thumbnail", "/_rels/.rels");
        ComPtr<IUnknown> part = MakeResource(t, Kind::Thumbnail, nullptr);
        ComPtr<IPartThumbnail> tp = ComQuery<IPartThumbnail>(part);
        // A thumbnail part without this interface is left out and the read goes on.
        if (tp) Check(doc->SetThumbnail(tp), "SetThumbnail of the document");
    }
    Carry(doc.Get(), "/_rels/.rels", pkgRels, [](const Rel& r) {
        return IsOneOf(r.type, kRelFixedRepXps, kRelFixedRepOxps) || EqualsNoCase(r.type, kRelThumbnail);
    });
    Check(sink_->SendXpsDocument(doc), "SendXpsDocument");
    doc = nullptr;

    // The sequence.
    CheckCancel();
    std::vector<Rel> seqRels = ReadRels(seq.name, RelsNameFor(seq.name));
    ComPtr<IPartPrintTicket> ticket;
    std::string seqTicketName;
    for (const Rel& r : seqRels)
        if (!r.external && IsOneOf(r.type, kRelTicketXps, kRelTicketOxps)) {
            seqTicketName = r.target;
            break;
        }
    // A job ticket takes the place of the sequence's own, whose name is passed along and is empty
    // when there is none. Without a job ticket, a ticket that is named but missing is a failure.
    if (!options_.jobTicket.empty()) {
        ticket = MakeJobTicket(seqTicketName);
    } else if (!seqTicketName.empty()) {
        ticket = MakeTicket(Require(seqTicketName, "print ticket", RelsNameFor(seq.name)));
    }
    ComPtr<IFixedDocumentSequence> fds = NewPart<IFixedDocumentSequence>(seq.name, IID_IFixedDocumentSequence, stream);
    CloseStream(stream, seq.name);
    if (ticket) Check(fds->SetPrintTicket(ticket), "SetPrintTicket", seq.name);
    Carry(fds.Get(), RelsNameFor(seq.name), seqRels, IsTicketRel);
    ticket = nullptr;
    // The whole sequence markup is scanned before the sequence is sent, so damaged markup fails
    // before the consumer gets it.
    std::vector<std::string> docRefs = ReadSequenceMarkup(seq);
    Check(sink_->SendFixedDocumentSequence(fds), "SendFixedDocumentSequence");
    fds = nullptr;
    if (docRefs.empty()) Fail(kPackageErrorFormat, "the fixed document sequence " + Q(seq.name) + " names no document");
    for (const std::string& ref : docRefs) ReadDocument(ref);
}

// Asked before the document, the sequence, each fixed document and each page, so a cancelled read
// stops between parts there.
void Reader::CheckCancel() {
    if (options_.cancel && options_.cancel->load()) Fail(kPackageErrorCancelled, "reading was cancelled");
}

// Success codes other than S_OK pass too; a failing hr is kept as the code of the failure.
void Reader::Check(HRESULT hr, std::string_view call, std::string_view part, std::string_view onPart) {
    if (SUCCEEDED(hr)) return;
    std::string what(call);
    if (!part.empty()) what += " of " + Q(part);
    if (!onPart.empty()) what += " on " + Q(onPart);
    Fail(hr, what + " failed: " + HrText(hr));
}

std::vector<std::string> Reader::ReadSequenceMarkup(const Entry& seq) {
    std::vector<std::string> refs;
    // The handler uses the scanner it is being given to; that works because it is not called until
    // ScanPart feeds the markup.
    XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>& attrs, int depth) {
        // Either namespace is accepted, whatever flavor the start relationship had.
        bool xpsNs = ns == kNsXps || ns == kNsOpenXps;
        if (depth == 0) {
            if (local != "FixedDocumentSequence" || !xpsNs)
                scanner.Fail("the root element is not FixedDocumentSequence");
            return;
        }
        // Only direct children of the root count; other elements are passed over.
        if (depth != 1 || local != "DocumentReference" || !xpsNs) return;
        for (const XmlAttr& a : attrs)
            if (a.ns.empty() && a.local == "Source") {
                // References keep their markup order, which becomes the order of the documents.
                // Repeats are kept here and rejected by ReadDocument.
                refs.emplace_back(a.value);
                return;
            }
        scanner.Fail("a DocumentReference without Source");
    });
    ScanPart(seq, scanner, kMaxIndexMarkup);
    return refs;
}

// Checks the reference, sends the fixed document, then reads its pages. The order matters: the
// consumer has the document before the first of its pages arrives.
void Reader::ReadDocument(const std::string& ref) {
    CheckCancel();
    std::string name, why;
    if (!ResolvePartName(sequence_.name, ref, &name, &why))
        Fail(kPackageErrorPartName, "the DocumentReference Source " + Q(ref) + " in " + Q(sequence_.name) + " " + why);
    Entry doc = Require(name, "fixed document", "a DocumentReference in", sequence_.name);
    std::string ct = ContentTypeOf(doc);
    // Tested before the content type, so that a loop is reported as a loop and not as a wrong
    // type.
    if (doc.id == sequence_.id || EqualsNoCase(ct, kCtSequence))
        Fail(kPackageErrorFormat, "cycle: a DocumentReference in " + Q(sequence_.name) + " names the sequence " +
                                      Q(doc.name));
    // Require gives a fresh copy from the index, so a mark left by an earlier reference shows
    // here.
    if (doc.use & UseDocument)
        Fail(kPackageErrorFormat, "the fixed document " + Q(doc.name) + " is referenced twice by the sequence");
    if (!EqualsNoCase(ct, kCtDocument))
        Fail(kPackageErrorFormat, Q(doc.name) + " named by a DocumentReference is not a fixed document (content type " +
                                      Q(ct) + ")");
    MarkUse(doc, UseDocument);

    std::vector<Rel> rels = ReadRels(doc.name, RelsNameFor(doc.name));
    ComPtr<IPartPrintTicket> ticket;
    for (const Rel& r : rels)
        if (!r.external && IsOneOf(r.type, kRelTicketXps, kRelTicketOxps)) {
            ticket = MakeTicket(Require(r.target, "print ticket", RelsNameFor(doc.name)));
            break;
        }
    ComPtr<IPrintWriteStream> stream;
    ComPtr<IFixedDocument> fd = NewPart<IFixedDocument>(doc.name, IID_IFixedDocument, stream);
    CloseStream(stream, doc.name);
    if (ticket) Check(fd->SetPrintTicket(ticket), "SetPrintTicket", doc.name);
    Carry(fd.Get(), RelsNameFor(doc.name), rels, IsTicketRel);
    ticket = nullptr;
    Check(sink_->SendFixedDocument(fd), "SendFixedDocument", doc.name);
    fd = nullptr;

    // Pages are read while the document markup streams: each PageContent is handled after
    // the block that holds it.
    std::deque<std::string> pending;
    // The handler only queues the page names. ReadPage runs from the loop below, outside the
    // scanner's callback.
    XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>& attrs, int depth) {
        bool xpsNs = ns == kNsXps || ns == kNsOpenXps;
        if (depth == 0) {
            if (local != "FixedDocument" || !xpsNs) scanner.Fail("the root element is not FixedDocument");
            return;
        }
        if (depth != 1 || local != "PageContent" || !xpsNs) return;
        for (const XmlAttr& a : attrs)
            if (a.ns.empty() && a.local == "Source") {
                pending.emplace_back(a.value);
                return;
            }
        scanner.Fail("a PageContent without Source");
    });
    // The stream keeps a reference to doc, which must outlive it.
    PartStream in = StreamOf(doc);
    WorkBuffer buf;
    size_t pages = 0;
    while (true) {
        size_t n = in.Read(buf.data(), buf.size());
        // The empty read at the end is fed as well, with the end flag set, so the scanner can
        // judge the markup as a whole. Damage late in the part is found after the pages of earlier
        // blocks were sent.
        if (!scanner.Feed(buf.data(), n, n == 0)) FailPart(kPackageErrorFormat, doc.name, "part " + Q(doc.name) + ": " + scanner.Error());
        // Emptied after each block, so the queue holds the references of one block at most: three
        // PageContent elements in a block give three ReadPage calls before the next read.
        while (!pending.empty()) {
            std::string pageRef = std::move(pending.front());
            pending.pop_front();
            ReadPage(doc, pageRef);
            ++pages;
        }
        // Tested last, so that pages queued by the final Feed are still read.
        if (n == 0) break;
    }
    // A fixed document has at least one page; without one the job would print nothing.
    if (pages == 0) Fail(kPackageErrorFormat, "the fixed document " + Q(doc.name) + " names no page");
}

// Sends one page. Its markup is copied and closed first, then resources and ticket are set on it,
// and only then is it sent; parts that no other relationship names are dropped from the cache
// last.
void Reader::ReadPage(const Entry& doc, const std::string& ref) {
    CheckCancel();
    std::string name, why;
    if (!ResolvePartName(doc.name, ref, &name, &why))
        Fail(kPackageErrorPartName, "the PageContent Source " + Q(ref) + " in " + Q(doc.name) + " " + why);
    Entry page = Require(name, "page", "a PageContent in", doc.name);
    std::string ct = ContentTypeOf(page);
    if (EqualsNoCase(ct, kCtDocument) || EqualsNoCase(ct, kCtSequence))
        Fail(kPackageErrorFormat, "cycle: a PageContent in " + Q(doc.name) + " names " + Q(page.name) +
                                      ", which is not a page but a fixed document or sequence");
    // The mark is kept in the index, so a page may appear once in the whole package, not once per
    // document.
    if (page.use & UsePage)
        Fail(kPackageErrorFormat, "the page " + Q(page.name) + " is referenced twice (again in " + Q(doc.name) + ")");
    if (!EqualsNoCase(ct, kCtPage))
        Fail(kPackageErrorFormat, Q(page.name) + " named by a PageContent in " + Q(doc.name) +
                                      " is not a fixed page (content type " + Q(ct) + ")");
    MarkUse(page, UsePage);

    std::string relsName = RelsNameFor(page.name);
    std::vector<Rel> rels = ReadRels(page.name, relsName);
    std::vector<std::pair<std::string, Kind>> resources;  // name, kind forced (thumbnail) or None
    std::string ticketName;
    for (const Rel& r : rels) {
        if (r.external) continue;
        if (IsOneOf(r.type, kRelResourceXps, kRelResourceOxps)) {
            // The result is not needed: a missing resource fails here, before the consumer is
            // asked for a page part.
            Require(r.target, "resource", relsName);
            resources.emplace_back(r.target, Kind::None);
        } else if (IsOneOf(r.type, kRelTicketXps, kRelTicketOxps)) {
            // The first ticket wins. It is looked up only after the resources are attached.
            if (ticketName.empty()) ticketName = r.target;
        } else if (EqualsNoCase(r.type, kRelThumbnail)) {
            Require(r.target, "thumbnail", relsName);
            resources.emplace_back(r.target, Kind::Thumbnail);
        }
    }

    ComPtr<IPrintWriteStream> stream;
    ComPtr<IFixedPage> fp = NewPart<IFixedPage>(page.name, IID_IFixedPage, stream);
    std::vector<std::string> markupRefs;
    // Runs while CopyContent writes the page, so one pass both copies and checks the markup. A
    // failure can leave the page's stream partly written, but that page is never sent.
    XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>& attrs, int depth) {
        if (depth == 0 && (local != "FixedPage" || (ns != kNsXps && ns != kNsOpenXps)))
            return scanner.Fail("the root element is not FixedPage");
        // The filters find the page by its element name: one FixedPage, without a prefix.
        if (depth == 0 && !scanner.Prefix().empty())
            return scanner.Fail("the root element " + std::string(scanner.Prefix()) +
                                ":FixedPage has a namespace prefix (the page needs FixedPage in the default namespace)");
        // Depth counts from 0: with a limit of 100, depth 100 is the 101st level and fails, and
        // the message says 101.
        if (static_cast<unsigned>(depth) >= XmlMaxDepth())
            return scanner.Fail("the elements are nested " + std::to_string(depth + 1) +
                                " levels deep, deeper than the limit of " + std::to_string(XmlMaxDepth()) +
                                " (line " + std::to_string(scanner.Line()) + ")");
        if (depth > 0 && local == "FixedPage")
            return scanner.Fail("a FixedPage element inside the page (line " + std::to_string(scanner.Line()) + ")");
        CollectMarkupRefs(local, attrs, &markupRefs);
    });
    CopyContent(page, stream, nullptr, &scanner);
    CloseStream(stream, page.name);
    // Markup may name parts that the page's relationships leave out, so each name is resolved
    // against the page and must exist.
    for (const std::string& m : markupRefs) {
        std::string target;
        if (!ResolvePartName(page.name, m, &target, &why))
            Fail(kPackageErrorPartName, "the page " + Q(page.name) + " refers to " + Q(m) + ", which " + why);
        if (!Lookup(target))
            Fail(kPackageErrorMissing, "the resource " + Q(target) + " used by the page " + Q(page.name) + " is missing");
        resources.emplace_back(target, Kind::None);
    }

    // One set for all calls: it gathers the keys of the parts attached to this page, which the
    // clean-up below goes through.
    std::unordered_set<std::string> attached;
    for (const auto& [res, kind] : resources) AttachResource(fp, page, res, kind, &attached, {});

    if (!ticketName.empty()) {
        ComPtr<IPartPrintTicket> t = MakeTicket(Require(ticketName, "print ticket", relsName));
        Check(fp->SetPrintTicket(t), "SetPrintTicket", page.name);
    }
    // These kinds were handled above; carrying them too would hand them over twice.
    Carry(fp.Get(), relsName, rels, [](const Rel& r) {
        return IsTicketRel(r) || IsOneOf(r.type, kRelResourceXps, kRelResourceOxps) ||
               EqualsNoCase(r.type, kRelThumbnail);
    });
    Check(sink_->SendFixedPage(fp), "SendFixedPage", page.name);
    fp = nullptr;
    // What only this page uses leaves the cache with it.
    for (const std::string& key : attached)
        if (auto e = LookupKey(key); e && e->refs == 1) DropFromCache(key);
    // The ticket is not attached as a resource, so its key is not in the set and it is checked on
    // its own.
    if (!ticketName.empty())
        if (auto e = Lookup(ticketName); e && e->refs == 1) DropFromCache(PartKey(e->name));
    // Counts over all documents, so the first page reports 1 and the count does not restart with a
    // new document.
    ++pagesRead_;
    if (options_.onPage) options_.onPage(pagesRead_);
}

// `modelled` says which internal relationships the caller deals with itself; the others are added
// to the holder, external ones without a part and internal ones with a copy of their target.
template <class Modelled>
void Reader::Carry(IUnknown* holder, const std::string& relsName, const std::vector<Rel>& rels, Modelled modelled) {
    ComPtr<IPipelinePart> pp = ComQuery<IPipelinePart>(holder);
    // A holder without this interface cannot take relationships, so nothing is carried and nothing
    // fails.
    if (!pp) return;
    for (const Rel& r : rels) {
        if (!r.external && modelled(r)) continue;
        std::u16string type = WideFromUtf8(r.type), target = WideFromUtf8(r.target);
        if (r.external) {
            // A colon or leading slashes mark a target outside the package: "news:x" and
            // "//host/x" are carried, "a/b.xml" is skipped.
            if (!std::any_of(r.target.begin(), r.target.end(), [](char c) { return c == ':'; }) &&
                r.target.rfind("//", 0) != 0)
                continue;  // a relative "external" target would name a part after all: not carried
            Check(pp->AddRelationship(type.c_str(), target.c_str(), nullptr, TRUE), "AddRelationship");
            continue;
        }
        Entry e = Require(r.target, "relationship target", relsName);
        if (e.use & (UseSequence | UseDocument | UsePage)) continue;  // sent as what it is
        // The name as the package stores it, used for both the new part and the relationship, so
        // the two agree even if the relationship spells it differently.
        target = WideFromUtf8(e.name);
        ComPtr<IPrintWriteStream> stream;
        void* raw = nullptr;
        IPrintWriteStream* s = nullptr;
        HRESULT hr = sink_->GetNewEmptyPart(target.c_str(), IID_IPipelinePart, &raw, &s);
        ComPtr<IPipelinePart> part;
        // Both pointers are taken over before the result is tested, so whatever the sink returned
        // is released on the skip path too.
        part.Attach(static_cast<IPipelinePart*>(raw));
        stream.Attach(s);
        if (FAILED(hr) || !part || !stream) continue;  // the sink has no plain parts: dropped
        std::u16string ct = WideFromUtf8(ContentTypeOf(e));
        if (!ct.empty()) Check(part->SetContentType(ct.c_str()), "SetContentType", e.name);
        CopyContent(e, stream, nullptr, nullptr);
        CloseStream(stream, e.name);
        // Added once the part is complete: its content is written and its stream closed.
        Check(pp->AddRelationship(type.c_str(), target.c_str(), part.Get(), FALSE), "AddRelationship");
    }
}

}  // namespace xpspackage::reading

using namespace xpspackage;

HRESULT xpspackage::ReadPackageFrom(ArchiveReader& archive, const char* path, IXpsDocumentConsumer* sink,
                                    const PackageReadOptions& options, PackageFailure* failure) {
    // Reset first, so a reused failure object shows nothing from an earlier read.
    if (failure) *failure = PackageFailure{path ? path : "", "", ""};
    if (!path || !sink) {
        if (failure) failure->detail = "no package path or no consumer";
        return E_POINTER;
    }
    // The Reader lives inside the job, so the parts it holds are released before this returns,
    // while the caller's archive is still there.
    return RunPackageJob(failure, "unexpected failure while reading the package", [&] {
        reading::Reader reader(path, archive, sink, options);
        reader.Run();
    });
}

HRESULT ReadXpsPackage(const char* path, IXpsDocumentConsumer* sink, const PackageReadOptions& options,
                       PackageFailure* failure) {
    ZipReader zip;
    return ReadPackageFrom(zip, path, sink, options, failure);
}

// `error` is written only on failure; after a success it keeps its old text, so callers must go by
// the result.
HRESULT ReadXpsPackage(const char* path, IXpsDocumentConsumer* sink, const PackageReadOptions& options,
                       std::string* error) {
    PackageFailure failure;
    HRESULT hr = ReadXpsPackage(path, sink, options, &failure);
    if (error && FAILED(hr)) *error = failure.detail;
    return hr;
}
