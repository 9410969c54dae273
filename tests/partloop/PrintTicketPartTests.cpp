// Print-ticket parts and copying a page's resources.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win32/win32.h"
#include "tests/partloop/TestTickets.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/framework/PrintTicketPart.h"

using namespace testsupport;

namespace {

class PrintTicketPartTest : public ::testing::Test {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the tests can use the
    // consumer and the ticket without checking them again.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        consumer = MakeFake<FakeConsumer>();
        ticket = partloop::LoadXml(partloop::kBaseTicket);
        ASSERT_TRUE(ticket);
    }
    void TearDown() override {
        // The tick count is set for the whole process, so it goes back to 0 and the 123456 of the
        // name test does not reach the tests after it.
        Win32TestSetTickCount(0);
        CoUninitialize();
    }

    ComPtr<FakeConsumer> consumer;
    ComPtr<IXMLDOMDocument2> ticket;
};

TEST_F(PrintTicketPartTest, NameFromTagTickCountAndRandomNumber) {
    Win32TestSetTickCount(123456);
    // Seeding twice with the same value first reveals the number that will come, then rewinds the
    // generator so that CreatePrintTicketPart draws that same number.
    std::srand(2024);
    const unsigned expected = static_cast<unsigned>(std::rand());
    std::srand(2024);
    ComPtr<IPartPrintTicket> part;
    ASSERT_EQ(S_OK, CreatePrintTicketPart(consumer, ticket, u"LO", &part));
    ASSERT_EQ(1u, consumer->newParts.size());
    const auto& made = consumer->newParts[0];
    // The name is built from the caller's tag, the tick count and the drawn number: tag LO at tick
    // 123456 gives "/PT_LO_123456_", then the number, then ".xml".
    EXPECT_EQ(u"/PT_LO_123456_" + Wide(std::to_string(expected)) + u".xml", made.name);
    EXPECT_EQ(IID_IPartPrintTicket, made.iid);
    // Both sides are compared as plain addresses, which shows that the caller gets the very part
    // the consumer made.
    EXPECT_EQ(static_cast<void*>(made.part.Get()), static_cast<void*>(static_cast<IUnknown*>(part.Get())));
    EXPECT_EQ(1, made.stream->closeCount);
    // Exactly one number was drawn.
    const unsigned following = static_cast<unsigned>(std::rand());
    std::srand(2024);
    std::rand();
    EXPECT_EQ(static_cast<unsigned>(std::rand()), following);
}

TEST_F(PrintTicketPartTest, LongTicketIsCopiedExactly) {
    std::string big = partloop::kBaseTicket;
    std::string settings;
    // Each entry is a little over 300 bytes, so about 650 of them pass 0x30000. The running number
    // and the changing letter make the entries differ, so a block that was lost, repeated or
    // swapped would show in the comparison.
    for (int i = 0; settings.size() < 0x30000; ++i)
        settings += "<psf:ParameterInit name=\"psk:Filler" + std::to_string(i) +
                    "\"><psf:Value xsi:type=\"xsd:string\">" + std::string(200, 'a' + i % 26) +
                    "</psf:Value></psf:ParameterInit>";
    // The entries go in just before the closing root tag, which keeps the document well-formed.
    big.insert(big.rfind("</psf:PrintTicket>"), settings);
    auto document = partloop::LoadXml(big);
    ASSERT_TRUE(document);
    const std::string expected = partloop::PersistedBytes(document);
    // Writes are limited to 0x10000 bytes, and two of those cover exactly 0x20000. A ticket above
    // that size needs at least a third write, which the check for more than two writes relies on.
    ASSERT_GT(expected.size(), 0x20000u);

    ComPtr<IPartPrintTicket> part;
    ASSERT_EQ(S_OK, CreatePrintTicketPart(consumer, document, u"CO", &part));
    ASSERT_EQ(1u, consumer->newParts.size());
    auto* made = static_cast<FakePrintTicketPart*>(part.Get());
    EXPECT_EQ(expected.size(), made->content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of more than 128
    // KB each.
    EXPECT_TRUE(expected == made->content);
    const auto& sizes = consumer->newParts[0].stream->writeSizes;
    EXPECT_GT(sizes.size(), 2u);
    for (ULONG n : sizes) EXPECT_LE(n, 0x10000u);
    EXPECT_EQ(1, consumer->newParts[0].stream->closeCount);
}

TEST_F(PrintTicketPartTest, NullConsumerDrawsNoNumber) {
    std::srand(77);
    const int first = std::rand();
    std::srand(77);
    IPartPrintTicket* part = nullptr;
    // A missing consumer is answered with E_PENDING, while a missing ticket or result pointer
    // gives E_POINTER.
    EXPECT_EQ(E_PENDING, CreatePrintTicketPart(nullptr, ticket, u"LO", &part));
    // The generator still stands at its first number, so the consumer is checked before the name
    // is made.
    EXPECT_EQ(first, std::rand());
    EXPECT_EQ(E_POINTER, CreatePrintTicketPart(consumer, nullptr, u"LO", &part));
    EXPECT_EQ(E_POINTER, CreatePrintTicketPart(consumer, ticket, u"LO", nullptr));
    EXPECT_TRUE(consumer->newParts.empty());
}

TEST_F(PrintTicketPartTest, FailuresAfterThePartIsMadeLeaveItWithTheCaller) {
    consumer->getNewEmptyPartHr = E_ACCESSDENIED;
    // A value that is not null shows that the function clears the result itself when the consumer
    // refuses to make a part.
    IPartPrintTicket* part = reinterpret_cast<IPartPrintTicket*>(0x1);
    EXPECT_EQ(E_ACCESSDENIED, CreatePrintTicketPart(consumer, ticket, u"SC", &part));
    EXPECT_EQ(nullptr, part);

    // A write that fails: the part is still handed out and its stream closed.
    ComPtr<IPartPrintTicket> made;
    // The new part's stream fails on its first write.
    struct FailingConsumer : FakeConsumer {
        HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** p, IPrintWriteStream** s) override {
            HRESULT hr = FakeConsumer::GetNewEmptyPart(uri, riid, p, s);
            // The index counts from 0, so this is the stream's first write. There is a last entry
            // to change only after the base class has succeeded, hence the check.
            if (SUCCEEDED(hr)) newParts.back().stream->failWriteAt = 0;
            return hr;
        }
    };
    ComPtr<FailingConsumer> writeFails = MakeFake<FailingConsumer>();
    // An error code does not mean an empty result here: once the part exists the caller owns it
    // and must release it, which the ComPtr does.
    EXPECT_EQ(E_FAIL, CreatePrintTicketPart(writeFails, ticket, u"SC", &made));
    ASSERT_TRUE(made);
    ASSERT_EQ(1u, writeFails->newParts.size());
    EXPECT_EQ(1, writeFails->newParts[0].stream->closeCount);
    // One recorded write means that the copy stops at the error and does not try again.
    EXPECT_EQ(1u, writeFails->newParts[0].stream->writeSizes.size());
}

// ---- CopyPageParts -------------------------------------------------------------------------
TEST(CopyPagePartsTest, PageWithoutResources) {
    auto source = MakeFake<FakeFixedPage>();
    auto target = MakeFake<FakeFixedPage>();
    EXPECT_EQ(S_OK, CopyPageParts(source, target));
    EXPECT_EQ(0, target->setPagePartCount);
    // An empty page is recognised by IsDone right after Reset, without asking for a current item.
    EXPECT_EQ((std::vector<std::string>{"Reset", "IsDone"}), source->iteratorLog);
}

TEST(CopyPagePartsTest, AttachesInIteratorOrder) {
    auto source = MakeFake<FakeFixedPage>();
    auto font = MakeFake<FakeFontPart>(u"/Resources/a.odttf");
    auto image = MakeFake<FakeResourcePart>(u"/Resources/b.png");
    source->AddResource(font.Get(), u"/Resources/a.odttf");
    source->AddResource(image.Get(), u"/Resources/b.png");
    auto target = MakeFake<FakeFixedPage>();
    EXPECT_EQ(S_OK, CopyPageParts(source, target));
    ASSERT_EQ(2u, target->attached.size());
    // The two resources have different types, so identity is checked through IUnknown.
    EXPECT_EQ(static_cast<IUnknown*>(font.Get()), target->attached[0].Get());
    EXPECT_EQ(static_cast<IUnknown*>(image.Get()), target->attached[1].Get());
}

TEST(CopyPagePartsTest, StopsAtFailingSecondSetPagePart) {
    auto source = MakeFake<FakeFixedPage>();
    std::vector<ComPtr<FakeResourcePart>> parts;
    for (int i = 0; i < 3; ++i) {
        parts.push_back(MakeFake<FakeResourcePart>());
        source->AddResource(parts.back().Get(), u"/Resources/r" + Wide(std::to_string(i)));
    }
    auto target = MakeFake<FakeFixedPage>();
    // The index counts from 0, so of three resources the first is attached, the second fails and
    // the third is not reached.
    target->failSetPagePartAt = 1;
    target->failHr = STG_E_WRITEFAULT;
    EXPECT_EQ(STG_E_WRITEFAULT, CopyPageParts(source, target));
    ASSERT_EQ(1u, target->attached.size());
    EXPECT_EQ(static_cast<IUnknown*>(parts[0].Get()), target->attached[0].Get());
    // The failing call is counted too.
    EXPECT_EQ(2, target->setPagePartCount);
    // The iterator moves on before the fetched part is attached, so the log ends with Next
    // although attaching that second part failed.
    EXPECT_EQ((std::vector<std::string>{"Reset", "IsDone", "Current", "Next", "IsDone", "Current", "Next"}),
              source->iteratorLog);
    // Nothing of the page's parts is kept by the copier.
    EXPECT_EQ(2, parts[2]->RefCount());  // the test's reference and the page's
}

TEST(CopyPagePartsTest, FailuresOfTheIterator) {
    auto source = MakeFake<FakeFixedPage>();
    auto target = MakeFake<FakeFixedPage>();
    EXPECT_EQ(E_POINTER, CopyPageParts(nullptr, target));
    EXPECT_EQ(E_POINTER, CopyPageParts(source, nullptr));
    source->getIteratorHr = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, CopyPageParts(source, target));

    source->getIteratorHr = S_OK;
    // The temporary pointer is gone after this statement; the page's own reference keeps the
    // resource alive.
    source->AddResource(MakeFake<FakeResourcePart>().Get(), u"/Resources/r");
    source->failCurrentAt = 0;
    source->failHr = STG_E_READFAULT;
    EXPECT_EQ(STG_E_READFAULT, CopyPageParts(source, target));
    EXPECT_EQ(0, target->setPagePartCount);
}

}  // namespace
