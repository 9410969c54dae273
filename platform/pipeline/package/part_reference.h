// The one resolver of part references: a reference joined to the part that holds it and made
// an absolute part name. Narrow (UTF-8) and UTF-16 texts follow the same rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xpspackage {

// Resolves `reference` against `base`, an absolute part name ("/Documents/1/Pages/1.fpage",
// "/" for the package). A leading '/' makes the reference absolute; otherwise it is joined to
// base's folder. "." and ".." segments are removed, empty segments inside the path are
// dropped, and a last "." or ".." leaves a trailing '/'. A "?query" or "#fragment" is kept as
// it stands after the resolved path; percent escapes are kept as they are (compare names with
// PartKey). False, with the reason in *why and *out untouched, when the reference is empty,
// holds '\', is an absolute URI (a scheme before the first '/', '?' or '#'), is a network path
// ("//host"), or climbs above the package root with "..". Callers check what else their names
// must be (no empty segment, no folder, valid escapes). std::bad_alloc escapes.
template <class Char>
bool ResolveReference(std::basic_string_view<Char> base, std::basic_string_view<Char> reference,
                      std::basic_string<Char>* out, std::string* why) {
    using View = std::basic_string_view<Char>;
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (reference.empty()) return refuse("is empty");
    if (reference.find(Char('\\')) != View::npos) return refuse("contains '\\'");
    for (Char c : reference) {
        if (c == Char(':')) return refuse("is an absolute URI outside the package");
        if (c == Char('/') || c == Char('?') || c == Char('#')) break;
    }
    if (reference.size() >= 2 && reference[0] == Char('/') && reference[1] == Char('/'))
        return refuse("is a network path outside the package");

    const size_t tail = reference.find_first_of(std::basic_string<Char>{Char('?'), Char('#')});
    std::basic_string<Char> path;
    if (reference[0] != Char('/')) path.assign(base.substr(0, base.rfind(Char('/')) + 1));
    if (path.empty()) path.push_back(Char('/'));
    path.append(reference.substr(0, tail));

    std::vector<View> segments;
    View rest(path);
    rest.remove_prefix(1);  // the leading '/'
    for (;;) {
        const size_t slash = rest.find(Char('/'));
        const bool last = slash == View::npos;
        const View segment = rest.substr(0, slash);
        const bool dot = segment.size() == 1 && segment[0] == Char('.');
        const bool dotDot = segment.size() == 2 && segment[0] == Char('.') && segment[1] == Char('.');
        if (dotDot) {
            if (segments.empty()) return refuse("climbs above the package root with '..'");
            segments.pop_back();
        }
        if (dot || dotDot) {
            if (last) segments.emplace_back();
        } else if (!segment.empty() || last) {
            segments.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::basic_string<Char> resolved;
    for (View segment : segments) {
        resolved.push_back(Char('/'));
        resolved.append(segment);
    }
    if (resolved.empty()) resolved.push_back(Char('/'));
    if (tail != View::npos) resolved.append(reference.substr(tail));
    *out = std::move(resolved);
    return true;
}

}  // namespace xpspackage
