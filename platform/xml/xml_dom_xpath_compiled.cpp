// The DOM's compiled-query cache, with the rewrite of descendant steps into a faster form.
#include <cctype>
#include <list>

#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// Length of a name test (prefix:local or local) at `i`, 0 when there is none.
size_t NameTestAt(const std::string& q, size_t i) {
    size_t j = i;
    while (j < q.size() && NameChar(q[j])) ++j;
    if (j == i || std::isdigit(static_cast<unsigned char>(q[i])) || q[i] == '-' || q[i] == '.') return 0;
    if (j < q.size() && q[j] == ':' && j + 1 < q.size() && q[j + 1] != ':') {
        size_t k = ++j;
        while (j < q.size() && NameChar(q[j])) ++j;
        if (j == k) return 0;
    }
    return j - i;
}

// Length of predicates at `i` that each compare an attribute with a literal ([@a = "v"]),
// 0 when there is none or another kind follows.
size_t AttributePredicatesAt(const std::string& q, size_t i) {
    size_t j = i;
    while (j < q.size() && q[j] == '[') {
        size_t k = j + 1;
        if (k >= q.size() || q[k] != '@') return 0;
        size_t name = NameTestAt(q, k + 1);
        if (!name) return 0;
        k += 1 + name;
        while (k < q.size() && q[k] == ' ') ++k;
        if (k >= q.size() || q[k] != '=') return 0;
        ++k;
        while (k < q.size() && q[k] == ' ') ++k;
        if (k >= q.size() || (q[k] != '"' && q[k] != '\'')) return 0;
        size_t close = q.find(q[k], k + 1);
        if (close == std::string::npos || close + 1 >= q.size() || q[close + 1] != ']') return 0;
        j = close + 2;
    }
    return j - i;
}

// "//name[@a = 'v']" selects what "/descendant::name[@a = 'v']" does when no predicate
// depends on position; the second form is evaluated without a set of every node.
std::string DescendantSteps(const std::string& q) {
    std::string out;
    out.reserve(q.size() + 32);
    for (size_t i = 0; i < q.size();) {
        char c = q[i];
        if (c == '"' || c == '\'') {
            size_t close = q.find(c, i + 1);
            if (close == std::string::npos) return q;
            out.append(q, i, close + 1 - i);
            i = close + 1;
            continue;
        }
        if (c == '/' && i + 1 < q.size() && q[i + 1] == '/') {
            size_t name = NameTestAt(q, i + 2);
            size_t preds = name ? AttributePredicatesAt(q, i + 2 + name) : 0;
            if (preds) {
                out += "/descendant::";
                out.append(q, i + 2, name + preds);
                i += 2 + name + preds;
                continue;
            }
            out += "//";
            i += 2;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Compiled expressions of this thread by their text: each is compiled once. Bounded; the
// oldest leaves first. Failures are not kept, so that their message comes again.
class CompiledCache {
public:
    ~CompiledCache() {
        for (auto& entry : order_) xmlXPathFreeCompExpr(entry.second);
    }
    xmlXPathCompExprPtr Get(const std::string& text, xmlXPathContextPtr ctx) {
        auto found = index_.find(text);
        if (found != index_.end()) return found->second->second;
        std::string fast = DescendantSteps(text);
        xmlXPathCompExprPtr compiled = fast != text ? xmlXPathCtxtCompile(ctx, X(fast)) : nullptr;
        if (!compiled) compiled = xmlXPathCtxtCompile(ctx, X(text));
        if (!compiled) return nullptr;
        if (order_.size() >= kMaxEntries) {
            index_.erase(order_.front().first);
            xmlXPathFreeCompExpr(order_.front().second);
            order_.pop_front();
        }
        order_.emplace_back(text, compiled);
        index_.emplace(text, std::prev(order_.end()));
        return compiled;
    }

private:
    static constexpr size_t kMaxEntries = 256;
    std::list<std::pair<std::string, xmlXPathCompExprPtr>> order_;
    std::unordered_map<std::string, std::list<std::pair<std::string, xmlXPathCompExprPtr>>::iterator> index_;
};
thread_local CompiledCache tCompiled;

xmlXPathCompExprPtr CompiledQuery(const std::string& text, xmlXPathContextPtr ctx) { return tCompiled.Get(text, ctx); }

}  // namespace xmldom
