/*
 * Checks the names given to error kinds, the exact bytes of event lines and the thinning out of
 * progress lines. The first two compare returned values directly; the last captures standard
 * output, because ProgressLines writes its lines itself. Intervals of an hour keep the clock from
 * mattering.
 */
#include "sidecars/zelk-wormhole/host_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sidecar {
namespace {

// The kind follows an error's identity and its kind, never its text.
TEST(HostEvents, KindNames) {
  // Checked below with verified false, where the real decryption failure gives wrong_code, so a
  // match by text instead of identity would show up.
  const Error lookalike("decrypt message failed");
  struct {
    const char* name;
    Error err;
    bool verified;
    const char* kind;
  } cases[] = {
      {"decryption before the keys are confirmed", errDecryptFailed(), false, "wrong_code"},
      {"decryption after", errDecryptFailed(), true, "protocol"},
      {"a text that only reads like it", lookalike, false, "protocol"},
      {"deadline, wrapped", Error::Wrap("WS Read", ErrDeadlineExceeded(), ErrorKind::network), false, "timeout"},
      {"cancel, wrapped twice", Error::Wrap("dial ws://x", Error::Wrap("WS Read", ErrCanceled())), true, "cancelled"},
      {"no kind, wrapped with a default", Error::Wrap("WS Read", Error("reset")), false, "protocol"},
      {"no kind, with a default", Error::Wrap("WS Read", Error("reset"), ErrorKind::network), false, "network"},
      {"the peer's report", Error("TransferError: x", ErrorKind::peer), true, "peer_error"},
      {"a refusal", Error("TransferError: transfer rejected", ErrorKind::rejected), true, "rejected"},
      {"malformed code", Error("non-numeric nameplate", ErrorKind::badCode), false, "bad_code"},
      {"file", Error("open x: denied", ErrorKind::file), false, "file"},
      {"size", Error("offer too large", ErrorKind::tooLarge), true, "too_large"},
      {"flags", Error("code is required", ErrorKind::usage), false, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindName(c.err, c.verified), c.kind);
  }
  EXPECT_TRUE(ReportedByPeer(ErrorKind::rejected));
  EXPECT_FALSE(ReportedByPeer(ErrorKind::tooLarge));
}

TEST(HostEvents, Lines) {
  EXPECT_EQ(PhaseLine("waiting", ""), "{\"type\":\"phase\",\"phase\":\"waiting\"}\n");
  EXPECT_EQ(PhaseLine("transferring", "relay"), "{\"type\":\"phase\",\"phase\":\"transferring\",\"via\":\"relay\"}\n");
  // Angle brackets in the name come out as Unicode escapes, and a size of 0 is still written.
  EXPECT_EQ(OfferLine("file", "a<b>.txt", 0),
            "{\"type\":\"offer\",\"kind\":\"file\",\"name\":\"a\\u003cb\\u003e.txt\",\"bytes\":0}\n");
  EXPECT_EQ(ProgressLine(5, 9), "{\"type\":\"progress\",\"bytes\":5,\"total\":9}\n");
  EXPECT_EQ(PhaseProgressLine("extracting", 5, 9),
            "{\"type\":\"phase_progress\",\"phase\":\"extracting\",\"bytes\":5,\"total\":9}\n");
}

// Within one interval only the first report and the one at the total are
// written, the latter once.
TEST(HostEvents, ProgressIsThrottled) {
  ProgressLines p(std::chrono::hours(1));
  testing::internal::CaptureStdout();
  // Report 1 is written as the first, 2 to 999 fall inside the hour, and 1000 passes because done
  // has reached total. Finish then adds nothing.
  for (int i = 1; i <= 1000; ++i) p.Report(i, 1000);
  p.Finish(1000);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, ProgressLine(1, 1000) + ProgressLine(1000, 1000));

  // With a total of 0 the first report is already the last: 0 >= 0 holds, so Finish writes one
  // line with no report before it.
  ProgressLines empty;
  testing::internal::CaptureStdout();
  empty.Finish(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ProgressLine(0, 0));

  // Of 1, 2 and 3, the second is dropped; a phase changes the line's form, not the throttling.
  ProgressLines phase(std::chrono::hours(1), "extracting");
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 3; ++i) phase.Report(i, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            PhaseProgressLine("extracting", 1, 3) + PhaseProgressLine("extracting", 3, 3));
}

}  // namespace
}  // namespace sidecar
