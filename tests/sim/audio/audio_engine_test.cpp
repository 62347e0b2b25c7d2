// The engine's control side over a stream it is handed (the port's real Notify, the engine's
// DPC and its release of the port's references), and what OpenStream refuses before any pin
// exists. Streams of the real driver through real pins: tests/e2e/audio_engine_test.cpp.
#include "platform/km/kthread.h"
#include "sim/audio/audio_engine.h"
#include "sim/machine.h"
#include "tests/sim/audio/fake_stream.h"

#include <gtest/gtest.h>

namespace
{

using sim::audio::AudioEngine;
using sim::audio::Direction;
using sim::audio::StreamFormat;
using test::FakeStream;

// Channels, container bits, valid bits and rate. Zero valid bits is accepted. One frame is 2 * 16
// / 8 = 4 bytes, so a millisecond is 48 * 4 = 192 bytes; the byte counts below follow from that.
const StreamFormat kFormat{2, 16, 0, 48000};
constexpr ULONG kBuffer = 19200; // 100 ms

// Reads a reference count through AddRef, whose result includes the reference just taken, hence
// the minus one. The object's count is the same afterwards.
ULONG References(IUnknown* object)
{
    const ULONG count = object->AddRef();
    object->Release();
    return count - 1;
}

// Gives each test a started engine, a real port, two service groups and a fake stream. The machine
// is declared first, so it is destroyed after the fake stream that its engine works on.
class EngineTest : public ::testing::Test
{
protected:
    EngineTest()
    {
        EXPECT_EQ(PcNewPort(reinterpret_cast<PPORT*>(&port), CLSID_PortWaveCyclic), STATUS_SUCCESS);
        EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(PcNewServiceGroup(&otherGroup, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(Engine().Start(), STATUS_SUCCESS);
    }
    ~EngineTest() override
    {
        // Stop comes before the releases: it closes the streams a test left open while their port,
        // group and fake stream still exist.
        Engine().Stop();
        otherGroup->Release();
        group->Release();
        port->Release();
    }

    AudioEngine& Engine() { return machine.Audio(); }

    // Describes the fake as a pin's stream. The one object stands for both the stream and its DMA
    // channel. No reference is taken here; the fixture's own keep the port and group alive.
    platform::portcls::PinStream View(Direction direction)
    {
        platform::portcls::PinStream view;
        view.capture = direction == Direction::Capture;
        view.port = port;
        view.stream = &fake;
        view.dmaChannel = &fake;
        view.serviceGroup = group;
        return view;
    }

    sim::Machine machine;
    FakeStream fake{kFormat, kBuffer};
    PPORTWAVECYCLIC port = nullptr;
    PSERVICEGROUP group = nullptr;
    PSERVICEGROUP otherGroup = nullptr;
};

TEST_F(EngineTest, StatesMoveOneStepAtATimeWithTheFirstFillBeforeRun)
{
    auto stream = Engine().Attach(View(Direction::Render), kFormat);
    EXPECT_EQ(stream->Run(), STATUS_SUCCESS);
    EXPECT_EQ(stream->State(), KSSTATE_RUN);
    // 3840 bytes is 3840 / 192 = 20 ms, a fifth of the buffer, and it was written before the
    // stream was told to run.
    EXPECT_EQ(fake.BytesBeforeRun(), 3840u);
    EXPECT_EQ(stream->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(stream->Run(), STATUS_SUCCESS);
    stream->Close();
    // Run climbs from STOP through ACQUIRE and PAUSE to RUN, and Stop goes down the same way. The
    // second Run and Close repeat this, which makes twelve steps with none skipped.
    EXPECT_EQ(fake.States(), (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                                   KSSTATE_ACQUIRE, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE,
                                                   KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
    EXPECT_TRUE(stream->Closed());
    EXPECT_EQ(stream->Run(), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(EngineTest, ARefusedStepLeavesTheStateWhereItWas)
{
    auto stream = Engine().Attach(View(Direction::Capture), kFormat);
    fake.RefuseState(KSSTATE_PAUSE);
    EXPECT_EQ(stream->Run(), STATUS_UNSUCCESSFUL);
    // ACQUIRE had succeeded before PAUSE was refused. The stream stays there and is not rolled
    // back to STOP, so the Pause below carries on from that point.
    EXPECT_EQ(stream->State(), KSSTATE_ACQUIRE);
    fake.RefuseState(std::nullopt);
    EXPECT_EQ(stream->Pause(), STATUS_SUCCESS);
    EXPECT_EQ(stream->Run(), STATUS_SUCCESS);
}

TEST_F(EngineTest, NotifyIsServicedOnTheEnginesDpcAndItsReferencesReleased)
{
    auto stream = Engine().Attach(View(Direction::Render), kFormat);
    ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
    // Taken after Attach and Run, so the references held by the open stream are part of the
    // baseline and only those of the notifications could change it.
    const ULONG portReferences = References(port);
    const ULONG groupReferences = References(group);

    machine.RunFor(10 * platform::kTicksPerMillisecond);
    fake.Play(1920);
    // Drops the position reads made so far, so that those checked below come from servicing the
    // notification.
    fake.ClearPositionCalls();
    port->Notify(group);
    port->Notify(otherGroup); // not a group of the engine's streams: only counted
    // Notify only queues the work. Without Drain the checks below could run before the DPC has.
    Engine().Drain();

    // Serviced later on the engine's DPC, not inline in the notifier's call.
    ASSERT_FALSE(fake.PositionCalls().empty());
    for (const FakeStream::PositionCall& call : fake.PositionCalls())
    {
        EXPECT_EQ(call.irql, DISPATCH_LEVEL);
        EXPECT_NE(call.thread, platform::km::CurrentThread());
    }
    EXPECT_EQ(stream->Stats().notificationsServiced, 1u);
    // The first fill plus one refill of exactly what was played: 1920 bytes, or 10 ms.
    EXPECT_EQ(fake.BytesCopiedIn(), 3840u + 1920u);
    const auto stats = Engine().Stats();
    EXPECT_EQ(stats.notifications, 2u);
    EXPECT_EQ(stats.foreignNotifications, 1u);
    // The port takes references for a notification and the engine has to release them, for the
    // foreign group's too. A forgotten release would show here as a higher count.
    EXPECT_EQ(References(port), portReferences);
    EXPECT_EQ(References(group), groupReferences);
    EXPECT_EQ(platform::portcls::NotifyCount(port), 2u);
}

// A pin's stream may give no service group: the stream is never serviced, and a Notify with
// a NULL group is only counted (no reference was taken for it).
TEST_F(EngineTest, AStreamWithoutAServiceGroupIsNeverServiced)
{
    platform::portcls::PinStream view = View(Direction::Render);
    view.serviceGroup = nullptr;
    auto stream = Engine().Attach(view, kFormat);
    ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
    const ULONG portReferences = References(port);
    fake.Play(1920);
    port->Notify(nullptr);
    // The stream was attached without a group, so even the fixture's usual group is foreign here.
    // That gives two foreign notifications out of two.
    port->Notify(group);
    Engine().Drain();
    EXPECT_EQ(stream->Stats().notificationsServiced, 0u);
    EXPECT_EQ(fake.BytesCopiedIn(), 3840u) << "the first fill only";
    EXPECT_EQ(Engine().Stats().notifications, 2u);
    EXPECT_EQ(Engine().Stats().foreignNotifications, 2u);
    EXPECT_EQ(References(port), portReferences);
    stream->Close();
}

TEST_F(EngineTest, AStreamIsNotServicedOutsidePauseAndRunNorAfterItCloses)
{
    auto stream = Engine().Attach(View(Direction::Render), kFormat);
    port->Notify(group); // STOP
    Engine().Drain();
    ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
    ASSERT_EQ(stream->Stop(), STATUS_SUCCESS);
    port->Notify(group); // STOP again
    Engine().Drain();
    EXPECT_EQ(stream->Stats().notificationsServiced, 0u);
    stream->Close();
    port->Notify(group);
    Engine().Drain();
    // Only the last of the three counts as foreign. In STOP the group still belongs to an attached
    // stream, so the first two are ignored but recognised; closing the stream ends that link.
    EXPECT_EQ(Engine().Stats().foreignNotifications, 1u);
    // Just the 3840 bytes of the first fill made by Run; no notification added to them.
    EXPECT_EQ(fake.BytesCopiedIn(), 3840u);
}

TEST_F(EngineTest, StopClosesTheStreamsStillOpenAndTheHookGoes)
{
    auto render = Engine().Attach(View(Direction::Render), kFormat);
    ASSERT_EQ(render->Run(), STATUS_SUCCESS);
    Engine().Stop();
    EXPECT_TRUE(render->Closed());
    EXPECT_EQ(fake.States().back(), KSSTATE_STOP);
    port->Notify(group); // no hook: the port only counts it
    EXPECT_EQ(Engine().Stats().notifications, 0u);
    // The caller's pointer keeps the stream object valid after the engine has closed it, so its
    // figures can still be read.
    EXPECT_EQ(render->Stats().bufferBytes, kBuffer); // still readable
    // A stopped engine takes no streams and Attach returns null, so callers must check the result.
    EXPECT_EQ(Engine().Attach(View(Direction::Render), kFormat), nullptr);
    EXPECT_EQ(Engine().Start(), STATUS_SUCCESS);
    // Start works again after a Stop, but a second Start in a row is refused. The engine is left
    // running for the fixture's destructor to stop.
    EXPECT_EQ(Engine().Start(), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(EngineTest, OpenStreamRefusesBeforeAnyPinExists)
{
    struct Case
    {
        const char* name;
        bool running;
        StreamFormat format;
        NTSTATUS expected;
    };
    // Every row uses the same filter name, which does not exist. The other errors therefore show
    // that the running state and the format are checked before the name is looked up; only a valid
    // format on a running engine gets as far as "not found".
    const Case cases[] = {
        {"engine stopped", false, kFormat, STATUS_INVALID_DEVICE_STATE},
        {"no channels", true, {0, 16, 0, 48000}, STATUS_INVALID_PARAMETER},
        {"12-bit container", true, {2, 12, 0, 48000}, STATUS_INVALID_PARAMETER},
        {"more valid bits than the container", true, {2, 16, 20, 48000}, STATUS_INVALID_PARAMETER},
        {"no rate", true, {2, 16, 0, 0}, STATUS_INVALID_PARAMETER},
        {"no such filter", true, kFormat, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!c.running)
            Engine().Stop();
        std::unique_ptr<sim::audio::Stream> stream;
        EXPECT_EQ(Engine().OpenStream(u"\\??\\USB#VID_0000&PID_0000#0#{00000000-0000-0000-0000-000000000000}\\Wave", 0,
                                      c.format, Direction::Render, &stream),
                  c.expected);
        EXPECT_EQ(stream, nullptr);
        if (!c.running)
        {
            // Starts the engine again for the rows that follow, which would otherwise all fail
            // with the stopped engine's error.
            ASSERT_EQ(Engine().Start(), STATUS_SUCCESS);
        }
    }
}

} // namespace
