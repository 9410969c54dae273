// A GoogleTest fixture for a part filter driven through its part loop by the fake pipeline
// objects: a provider that hands out the job's parts, a recording consumer, the communicator
// between them, a manager control and a property bag naming the printer "default".
//
//   class CopyTest : public testsupport::FakeFilterTest<CCopyCollateFilter> {};
//   TEST_F(CopyTest, ...) { AddSequence(); AddDocument(1); AddPage(1, markup); ASSERT_EQ(S_OK, Run()); }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FakePipeline.h"

namespace testsupport {

template <class Filter>
class FakeFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        provider = MakeFake<FakeProvider>();
        consumer = MakeFake<FakeConsumer>();
        communicator = MakeFake<FakeCommunicator>(provider.Get(), consumer.Get());
        control = MakeFake<FakeManagerControl>();
        bag = MakeFake<FakePropertyBag>();
        bag->SetPrinterName(u"default");
    }

    // A new filter, initialised on the fakes and known to the manager control; the result of
    // its part loop.
    HRESULT Run() {
        filter.Attach(new Filter);
        EXPECT_EQ(S_OK, filter->InitializeFilter(communicator, bag, control));
        control->SetFilter(filter.Get());
        return filter->StartOperation();
    }

    // The provider's next parts: a sequence, the document "/Documents/<number>/FixedDocument.fdoc",
    // and the page "/Documents/1/Pages/<number>.fpage" holding markup (kept in `pages`).
    ComPtr<FakeFixedDocumentSequence> AddSequence() {
        auto sequence = MakeFake<FakeFixedDocumentSequence>();
        provider->Add(sequence.Get());
        return sequence;
    }
    ComPtr<FakeFixedDocument> AddDocument(int number) {
        auto document =
            MakeFake<FakeFixedDocument>(u"/Documents/" + Wide(std::to_string(number)) + u"/FixedDocument.fdoc");
        provider->Add(document.Get());
        return document;
    }
    ComPtr<FakeFixedPage> AddPage(int number, const std::string& markup) {
        auto page = MakeFake<FakeFixedPage>(u"/Documents/1/Pages/" + Wide(std::to_string(number)) + u".fpage", markup);
        pages.push_back(page);
        provider->Add(page.Get());
        return page;
    }

    ComPtr<FakeProvider> provider;
    ComPtr<FakeConsumer> consumer;
    ComPtr<FakeCommunicator> communicator;
    ComPtr<FakeManagerControl> control;
    ComPtr<FakePropertyBag> bag;
    ComPtr<Filter> filter;
    std::vector<ComPtr<FakeFixedPage>> pages;
};

}  // namespace testsupport
