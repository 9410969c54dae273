// The ticket handler's read and write of the media size and write of the mirror settings.
#include "xpsfilter/framework/PrintTicketHandler.h"

#include "xpsfilter/framework/PrintSchemaInternal.h"

using namespace printschema_detail;

CPrintTicketHandler::CPrintTicketHandler(const WCHAR* privateUri, IXMLDOMDocument2* ticket)
    : CPrintTicketDocument(privateUri, false, ticket) {}

CPrintTicketHandler::~CPrintTicketHandler() = default;

HRESULT CPrintTicketHandler::ReadMediaSize(CMediaSize* media) {
    if (!media) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        // Media size: only a complete reading replaces the record's.
        ComBstr name;
        BOOL privateName = 0;
        INT mediaWidth = 0, mediaHeight = 0;
        // The chain stops at the first lookup that fails and drops its HRESULT: a ticket with a
        // name and a width but no height skips Init and goes on to the short grain.
        if (SUCCEEDED(GetKeywordFeatureOption(u"PageMediaSize", &name, &privateName)) &&
            SUCCEEDED(GetScoredPropertyInt(u"PageMediaSize", u"MediaSizeWidth", &mediaWidth)) &&
            SUCCEEDED(GetScoredPropertyInt(u"PageMediaSize", u"MediaSizeHeight", &mediaHeight))) {
            media->Init(name, mediaWidth, mediaHeight, privateName);
        }

        // Short grain: only an option of the private namespace counts.
        ComBstr grain;
        BOOL privateGrain = 0;
        if (SUCCEEDED(GetPrivateFeatureOption(u"PageShortGrainPaper", &grain, &privateGrain)) &&
            privateGrain == 1) {
            media->SetShortGrainOption(grain);
        }

        ComBstr orientationName;
        HRESULT hr = GetKeywordFeatureOption(u"PageOrientation", &orientationName);
        // Tested before FAILED because a ticket without this feature is a normal case. Size and
        // grain may already be in the record by now, so a failure returned below does not mean
        // that the record is unchanged.
        if (hr == kPrintSchemaNotFound) return S_OK;
        if (FAILED(hr)) return hr;
        // The position of the matching name is the value stored: a match with the third entry
        // gives orientation 2. A name outside the table leaves the orientation as it was and still
        // ends in S_OK.
        for (INT i = 0; i < 4; ++i) {
            if (BstrEquals(kPageOrientationOptions[i], orientationName)) {
                media->orientation = i;
                break;
            }
        }
        return S_OK;
    });
}

HRESULT CPrintTicketHandler::WriteMediaSize(const CMediaSize* media) {
    if (!media) return E_POINTER;
    // Checked before the ticket is touched, so a bad record leaves it as it was.
    if (IsEmpty(media->optionName) || media->orientation < 0 || media->orientation > 3)
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> root;
        HRESULT hr = GetRootElement(&root);
        // Stricter than the FAILED tests below: a success code other than S_OK also ends the
        // write, before anything is deleted, and is passed to the caller.
        if (hr != S_OK) return hr;

        // The old elements go first so that the new ones do not end up beside duplicates. Both
        // initialisers are deleted whatever the new size is, because a custom size written earlier
        // would otherwise leave them behind when a named size replaces it. Deletions are not
        // undone when a later step fails.
        hr = DeleteFeature(u"PageMediaSize");
        if (FAILED(hr)) return hr;
        hr = DeleteParameterInit(u"PageMediaSizeMediaSizeWidth");
        if (FAILED(hr)) return hr;
        hr = DeleteParameterInit(u"PageMediaSizeMediaSizeHeight");
        if (FAILED(hr)) return hr;
        hr = DeleteFeature(u"PageOrientation");
        if (FAILED(hr)) return hr;

        ComPtr<IXMLDOMElement> feature, option;
        hr = CreateFeatureOption(FALSE, u"PageMediaSize", media->isPrivate ? TRUE : FALSE,
                                 media->optionName, &feature, &option);
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMNode> added;
        hr = root->appendChild(feature, &added);
        if (FAILED(hr)) return hr;

        // A custom size keeps its numbers outside the option. For a width of 210000 the option
        // gets a MediaSizeWidth property that refers to PageMediaSizeMediaSizeWidth, and the
        // initialiser holding 210000 is appended to the root. Other sizes carry both numbers
        // directly in the option.
        if (BstrEquals(media->optionName, u"CustomMediaSize")) {
            struct Dimension {
                const WCHAR* parameter;
                const WCHAR* property;
                INT value;
            };
            const Dimension dimensions[2] = {
                {u"PageMediaSizeMediaSizeWidth", u"MediaSizeWidth", media->width},
                {u"PageMediaSizeMediaSizeHeight", u"MediaSizeHeight", media->height},
            };
            for (const Dimension& d : dimensions) {
                ComPtr<IXMLDOMElement> reference, initialiser, scored;
                hr = CreateIntegerParameterInit(d.parameter, d.value, &reference, &initialiser);
                if (FAILED(hr)) return hr;
                hr = CreateKeywordRefScoredProperty(d.property, reference, &scored);
                if (FAILED(hr)) return hr;
                hr = option->appendChild(scored, &added);
                if (FAILED(hr)) return hr;
                hr = root->appendChild(initialiser, &added);
                if (FAILED(hr)) return hr;
            }
        } else {
            ComPtr<IXMLDOMElement> scored;
            hr = CreateKeywordIntegerScoredProperty(u"MediaSizeWidth", media->width, &scored);
            if (FAILED(hr)) return hr;
            hr = option->appendChild(scored, &added);
            if (FAILED(hr)) return hr;
            hr = CreateKeywordIntegerScoredProperty(u"MediaSizeHeight", media->height, &scored);
            if (FAILED(hr)) return hr;
            hr = option->appendChild(scored, &added);
            if (FAILED(hr)) return hr;
        }

        ComPtr<IXMLDOMElement> orientationFeature, orientationOption;
        // The range check at the top of the method keeps this index within the four entries that
        // ReadMediaSize searches.
        hr = CreateKeywordFeatureOption(u"PageOrientation",
                                        kPageOrientationOptions[media->orientation],
                                        &orientationFeature, &orientationOption);
        if (FAILED(hr)) return hr;
        return root->appendChild(orientationFeature, &added);
    });
}

HRESULT CPrintTicketHandler::WriteMirrorSettings(const CMirrorSettings*) { return S_OK; }
