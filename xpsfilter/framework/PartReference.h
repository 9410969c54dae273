// Part references in page markup resolved to absolute part names, for markup of a page that is
// written out under another part name (a sheet of the layout filter, a duplicate page).
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com.h"

// The part name of a page as the functions below take it: the URI when it is absolute ("/..."),
// else empty. Raises CXDException(E_OUTOFMEMORY).
std::u16string AbsolutePartName(const WCHAR* uri);

// The reference resolved against the part name of the page that holds it
// ("/Documents/1/Pages/1.fpage"): joined to the page's folder, "." and ".." segments removed,
// a "?query" or "#fragment" kept. Kept as they are: an empty reference, an absolute part name,
// a network path, a URI with a scheme ("http:", "mailto:"), a fragment alone, a markup
// extension ("{...}"), a reference holding '\', and every reference when the page name is not
// absolute. E_INVALIDARG, with the reason in *why, when ".." climbs above the package root.
// std::bad_alloc escapes.
HRESULT ResolvePartReference(std::u16string_view pageName, std::u16string_view reference,
                             std::u16string* resolved, std::string* why);

// True when the attribute (qualified names) may hold part references: FontUri, ImageSource,
// FixedPage.NavigateUri, Source of a ResourceDictionary, and Fill, Stroke and Color (the
// profile of a ContextColor).
bool MayHoldPartReference(std::u16string_view element, std::u16string_view attribute);

// The attribute's value with its part references resolved by ResolvePartReference: the whole
// value of FontUri, NavigateUri and Source; both paths of "{ColorConvertedBitmap image
// profile}" or the whole of any other ImageSource that is no markup extension; the profile of
// "ContextColor profile channels" in Fill, Stroke and Color. Other values come back unchanged.
// Failures as ResolvePartReference.
HRESULT ResolveAttributeReferences(std::u16string_view pageName, std::u16string_view element,
                                   std::u16string_view attribute, std::u16string_view value,
                                   std::u16string* resolved, std::string* why);

// The value to write for an attribute of a page element, with its part references resolved
// against `pageName` (nothing is resolved when that is empty): *written and *writtenLength
// point at `value` itself when nothing changes, else into `storage`. A reference that climbs
// above the package root sends the reason to the debug trace after `tag` ("lyrfilt") and gives
// E_INVALIDARG. String memory raises CXDException(E_OUTOFMEMORY).
HRESULT ValueWithPartNames(std::u16string_view pageName, std::u16string_view element, const WCHAR* name,
                           int nameLength, const WCHAR* value, int valueLength, const char* tag,
                           std::u16string* storage, const WCHAR** written, int* writtenLength);
