// The DOM's parsed-tree cache: trees kept per thread for the same bytes, shared until a change.
#include <list>

#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

// Every node of a tree in document order, attributes (and their text) after their element.
void ListNodes(xmlNodePtr n, std::vector<xmlNodePtr>& out) {
    out.push_back(n);
    if (n->type == XML_ELEMENT_NODE)
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            out.push_back(reinterpret_cast<xmlNodePtr>(a));
            for (xmlNodePtr t = a->children; t; t = t->next) out.push_back(t);
        }
    if (n->type == XML_ENTITY_REF_NODE) return;
    for (xmlNodePtr c = n->children; c; c = c->next) ListNodes(c, out);
}

xmlDocPtr CopyTree(xmlDocPtr from) {
    xmlDocPtr to = xmlCopyDoc(from, 1);
    if (!to) return nullptr;
    for (xmlNodePtr a = from->children, b = to->children; a && b; a = a->next, b = b->next) CopyExtras(a, b, true);
    return to;
}

// Trees parsed lately on this thread, by the exact bytes and the whole record of settings they
// were parsed under: loading the same bytes again shares the kept tree instead of parsing them.
// Bounded; the oldest leaves first.
class ParsedCache {
public:
    // The kept tree parsed from these bytes under these settings, or null.
    std::shared_ptr<ParsedTree> Find(std::string_view bytes, const XmlParseSettings& settings) {
        for (Entry& e : entries_)
            if (e.settings == settings && e.bytes == bytes) return e.tree;
        return nullptr;
    }
    // Keeps `tree`, parsed from `bytes` under `settings`, and answers it as kept; null (the tree
    // still the caller's) when it is not kept.
    std::shared_ptr<ParsedTree> Keep(std::string_view bytes, const XmlParseSettings& settings, xmlDocPtr tree) {
        if (bytes.size() > kMaxParsedBytes) return nullptr;
        if (entries_.size() >= kMaxEntries) entries_.pop_front();
        auto parsed = std::make_shared<ParsedTree>(tree);
        entries_.push_back(Entry{std::string(bytes), settings, parsed});
        return parsed;
    }

private:
    struct Entry {
        std::string bytes;
        XmlParseSettings settings;
        std::shared_ptr<ParsedTree> tree;
    };
    static constexpr size_t kMaxEntries = 4;
    std::list<Entry> entries_;

};
thread_local ParsedCache tParsed;

std::shared_ptr<ParsedTree> FindParsed(std::string_view bytes, const XmlParseSettings& settings) {
    return tParsed.Find(bytes, settings);
}

std::shared_ptr<ParsedTree> KeepParsed(std::string_view bytes, const XmlParseSettings& settings, xmlDocPtr tree) {
    return tParsed.Keep(bytes, settings, tree);
}

ParsedTree::~ParsedTree() {
    if (xpath) xmlXPathFreeContext(xpath);
    FreeExtras(reinterpret_cast<xmlNodePtr>(tree));
    xmlFreeDoc(tree);
}

bool Document::Own() {
    if (!borrowed_) {
        Edited();
        return true;
    }
    xmlDocPtr copy = CopyTree(doc_);
    if (!copy) return false;
    std::vector<xmlNodePtr> mine;
    ListNodes(reinterpret_cast<xmlNodePtr>(copy), mine);
    if (mine.size() != origin_->order.size()) {
        FreeExtras(reinterpret_cast<xmlNodePtr>(copy));
        xmlFreeDoc(copy);
        return false;
    }
    std::unordered_map<xmlNodePtr, Node*> moved;
    for (const auto& w : wrappers_) {
        auto at = origin_->index.find(w.first);
        xmlNodePtr n = at == origin_->index.end() ? w.first : mine[static_cast<size_t>(at->second)];
        w.second->node_ = n;
        moved.emplace(n, w.second);
    }
    wrappers_ = std::move(moved);
    doc_ = copy;
    self_->node_ = reinterpret_cast<xmlNodePtr>(doc_);
    borrowed_ = false;
    copyOrder_ = std::move(mine);
    copyIndex_.clear();
    for (size_t i = 0; i < copyOrder_.size(); ++i) copyIndex_.emplace(copyOrder_[i], static_cast<int>(i));
    NoteTreeEdit();
    Edited();
    return true;
}

}  // namespace xmldom
