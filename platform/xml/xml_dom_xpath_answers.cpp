// The DOM's answer cache: selections on copies of a kept tree answered from the kept tree's answers.
#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

// Answers a selection on an unedited copy of a kept tree from the kept tree's answers, found
// once. S_FALSE when it cannot (the caller evaluates on its own tree).
HRESULT Document::Recall(xmlNodePtr context, const std::string& query, std::vector<xmlNodePtr>& nodes) {
    ParsedTree& kept = *origin_;
    if (kept.thread != std::this_thread::get_id()) return S_FALSE;
    // A shared tree is listed as the kept one; a copy is listed once.
    if (!borrowed_ && copyOrder_.empty()) {
        ListNodes(reinterpret_cast<xmlNodePtr>(doc_), copyOrder_);
        if (copyOrder_.size() != kept.order.size()) return S_FALSE;
        for (size_t i = 0; i < copyOrder_.size(); ++i) copyIndex_.emplace(copyOrder_[i], static_cast<int>(i));
    }
    const std::vector<xmlNodePtr>& order = borrowed_ ? kept.order : copyOrder_;
    const std::unordered_map<xmlNodePtr, int>& index = borrowed_ ? kept.index : copyIndex_;
    auto at = index.find(context);
    if (at == index.end() || order.size() != kept.order.size()) return S_FALSE;
    std::string& key = answerKey_;
    key.clear();
    key.append(selectionNsText_).append(1, '\n').append(std::to_string(at->second)).append(1, '\n').append(query);
    auto known = kept.answers.find(key);
    if (known == kept.answers.end()) {
        if (!kept.xpath) {
            kept.xpath = xmlXPathNewContext(kept.tree);
            if (!kept.xpath) return S_FALSE;
            kept.xpath->error = XPathError;
            kept.xpathNs.assign(1, '\n');  // none registered yet
        }
        if (kept.xpathNs != selectionNsText_) {
            xmlXPathRegisteredNsCleanup(kept.xpath);
            for (const auto& ns : selectionNs_)
                if (!ns.first.empty()) xmlXPathRegisterNs(kept.xpath, X(ns.first), X(ns.second));
            kept.xpathNs = selectionNsText_;
        }
        std::vector<xmlNodePtr> found;
        HRESULT hr = Evaluate(kept.xpath, kept.tree, kept.order[static_cast<size_t>(at->second)], query, found);
        if (FAILED(hr)) return hr;
        std::vector<int> answer;
        for (xmlNodePtr n : found) {
            auto k = kept.index.find(n);
            if (k == kept.index.end()) return S_FALSE;
            answer.push_back(k->second);
        }
        if (kept.answers.size() >= kMaxAnswers) return S_FALSE;
        known = kept.answers.emplace(key, std::move(answer)).first;
    }
    for (int i : known->second) nodes.push_back(order[static_cast<size_t>(i)]);
    return S_OK;
}

}  // namespace xmldom
