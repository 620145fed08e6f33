/*
 * Checks how method calls travel between two channel ends in one process. The fixture puts host_
 * and app_ under the same name on one InProcessMessenger: app_ invokes, the handler set on host_
 * answers through its MethodResult, and the reply lands in an Answer by way of Recorder. Messages
 * and replies are both tasks on a ManualTaskRunner, so nothing is delivered until a test runs it,
 * and answers may be read only after that. The tests cover the delivering thread, order, single
 * answers, calls nobody answers, malformed bytes and a messenger that is destroyed first.
 */
#include "toolkit/method_channel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "toolkit/testing/manual_task_runner.h"

namespace toolkit {
namespace {

// What the app's side of a call heard back, and where.
struct Answer {
  // Goes up on every callback, so a second answer to the same call shows as 2 instead of silently
  // replacing the first.
  int count = 0;
  std::string kind;
  EncodableValue value;
  std::string code;
  std::thread::id thread;
};

// The returned result keeps only a pointer, so the Answer must outlive it. Nothing is locked: the
// callbacks are expected on the platform thread alone.
std::unique_ptr<MethodResult> Recorder(Answer* answer) {
  auto note = [answer](std::string kind) {
    ++answer->count;
    answer->kind = std::move(kind);
    answer->thread = std::this_thread::get_id();
  };
  return std::make_unique<MethodResultFunctions>(
      [answer, note](const EncodableValue& v) {
        note("success");
        answer->value = v;
      },
      [answer, note](const std::string& code, const std::string&, const EncodableValue&) {
        note("error");
        answer->code = code;
      },
      [note] { note("not implemented"); });
}

class ChannelTest : public ::testing::Test {
 protected:
  const std::thread::id platform_thread_ = std::this_thread::get_id();
  // The order of these members matters: they are destroyed in reverse, so the channels go before
  // the messenger they point to, and the messenger before its runner.
  ManualTaskRunner runner_;
  InProcessMessenger messenger_{&runner_};
  MethodChannel host_{&messenger_, "com.kestrova/vpn"};
  MethodChannel app_{&messenger_, "com.kestrova/vpn"};
};

TEST_F(ChannelTest, HandlerAndReplyRunOnThePlatformThreadNeverOnTheCallersStack) {
  bool in_handler = false;
  bool reply_inside_handler = false;
  std::thread::id handler_thread;
  host_.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    in_handler = true;
    handler_thread = std::this_thread::get_id();
    EXPECT_EQ(call.method_name(), "getStatus");
    // in_handler is still true here, so a reply delivered directly from Success would be caught by
    // the flag the callback reads.
    result->Success("disconnected");
    in_handler = false;
  });
  Answer answer;
  app_.InvokeMethod("getStatus", nullptr,
                    std::make_unique<MethodResultFunctions>(
                        [&](const EncodableValue& v) {
                          reply_inside_handler = in_handler;
                          answer = {1, "success", v, "", std::this_thread::get_id()};
                        },
                        nullptr, nullptr));
  EXPECT_EQ(handler_thread, std::thread::id());  // posted, not called from InvokeMethod

  // A call sent from another thread is still handled on the platform thread.
  Answer from_worker;
  // Joining before the runner has run cannot deadlock, because InvokeMethod only posts the call
  // and does not wait for an answer.
  std::thread([&] { app_.InvokeMethod("getStatus", nullptr, Recorder(&from_worker)); }).join();

  runner_.RunUntilIdle();
  EXPECT_EQ(handler_thread, platform_thread_);
  EXPECT_FALSE(reply_inside_handler);
  for (const Answer* a : {&answer, &from_worker}) {
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(a->value, EncodableValue("disconnected"));
    EXPECT_EQ(a->thread, platform_thread_);
  }
}

TEST_F(ChannelTest, ReplyFromAWorkerIsDeliveredOnThePlatformThreadExactlyOnce) {
  std::vector<std::thread> workers;
  host_.SetMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
    // A unique_ptr cannot be held by four threads, so ownership is shared and the last holder
    // destroys the result.
    std::shared_ptr<MethodResult> shared(std::move(result));
    // Several threads race to answer; only the first answer counts.
    for (int i = 0; i < 4; ++i) {
      // Odd threads send an error and even ones a success. Each calls NotImplemented only after
      // its own answer, so of the eight attempts a "not implemented" can never be the first.
      workers.emplace_back([shared, i] {
        if (i % 2) {
          shared->Error("CONNECT_FAILED", "cancelled");
        } else {
          shared->Success(true);
        }
        shared->NotImplemented();
      });
    }
  });
  Answer answer;
  app_.InvokeMethod("connect", std::make_unique<EncodableValue>(EncodableMap{}), Recorder(&answer));
  EXPECT_TRUE(runner_.RunUntil([&] { return answer.count > 0; }));
  // The reply is a later task than the handler, so once an answer has arrived the handler has
  // returned and workers holds all four threads.
  for (std::thread& t : workers) t.join();
  // With every attempt made, this delivers whatever is still queued, so a wrongly accepted second
  // answer would raise the count.
  runner_.RunUntilIdle();
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.thread, platform_thread_);
  EXPECT_TRUE(answer.kind == "success" || answer.code == "CONNECT_FAILED") << answer.kind;
}

TEST_F(ChannelTest, UnknownMethodsMissingHandlersAndDroppedResultsStillGetAnAnswer) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* kind;
    const char* code;
  } cases[] = {
      {"no handler", [] {}, "not implemented", ""},
      {"handler does not know it",
       [&] {
         host_.SetMethodCallHandler(
             [](const MethodCall&, std::unique_ptr<MethodResult> r) { r->NotImplemented(); });
       },
       "not implemented", ""},
      {"handler removed", [&] { host_.SetMethodCallHandler(nullptr); }, "not implemented", ""},
      {"result dropped",
       [&] { host_.SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult>) {}); },
       "error", MethodChannel::kNoReplyCode},
  };
  // The cases share host_ and must keep their order: the first relies on no handler having been
  // set yet, and the third removes the one set by the second.
  for (const Case& c : cases) {
    c.setup();
    Answer answer;
    app_.InvokeMethod("getstatus", nullptr, Recorder(&answer));
    runner_.RunUntilIdle();
    EXPECT_EQ(answer.count, 1) << c.name;
    EXPECT_EQ(answer.kind, c.kind) << c.name;
    EXPECT_EQ(answer.code, c.code) << c.name;
  }
}

TEST_F(ChannelTest, CallsAreHandledOneAtATimeInArrivalOrder) {
  std::vector<int32_t> order;
  int depth = 0;
  host_.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    // A call handed over while another is still being handled would make depth 2 and fail here.
    EXPECT_EQ(++depth, 1);
    const int32_t n = std::get<int32_t>(*call.arguments());
    order.push_back(n);
    // A nested event loop inside the handler must not hand it the next call.
    if (n == 0) runner_.RunUntilIdle();
    result->Success(n);
    --depth;
  });
  // Sized up front because each Recorder keeps a pointer to its element, which a growing vector
  // would invalidate.
  std::vector<Answer> answers(50);
  for (int32_t i = 0; i < 50; ++i) {
    app_.InvokeMethod("m", std::make_unique<EncodableValue>(i), Recorder(&answers[i]));
  }
  runner_.RunUntilIdle();
  ASSERT_EQ(order.size(), 50u);
  for (int32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(answers[i].value, EncodableValue(i));
  }
}

TEST_F(ChannelTest, MalformedCallBytesGetAnErrorReply) {
  host_.SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult>) {
    ADD_FAILURE() << "handler reached";
  });
  std::optional<MethodResponse> response;
  // The tag 0x06 announces a string and the size says 9 bytes, but only one follows. The bytes go
  // straight to the messenger, since a channel would encode a well-formed call.
  const uint8_t garbage[] = {0x06, 0x09, 'x'};
  messenger_.Send("com.kestrova/vpn", garbage, sizeof garbage,
                  [&](const uint8_t* reply, size_t size) {
                    response = StandardMethodCodec::GetInstance().DecodeResponseEnvelope(reply, size);
                  });
  runner_.RunUntilIdle();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->error_code, MethodChannel::kMalformedCallCode);
}

TEST(InProcessMessenger, ReplyAfterTheMessengerIsGoneIsDropped) {
  ManualTaskRunner runner;
  std::shared_ptr<MethodResult> kept;
  Answer answer;
  {
    InProcessMessenger messenger(&runner);
    MethodChannel channel(&messenger, "c");
    channel.SetMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) {
      // Keeping the result lets the handler return without an answer and without the error reply
      // that dropping it would cause.
      kept = std::move(r);
    });
    channel.InvokeMethod("m", nullptr, Recorder(&answer));
    runner.RunUntilIdle();
    ASSERT_TRUE(kept);
  }
  std::thread([&] { kept->Success(1); }).join();
  // Destroying the result is the second chance for a reply to slip out. Neither this nor the late
  // Success may reach the callback or touch the destroyed messenger.
  kept.reset();
  runner.RunUntilIdle();
  EXPECT_EQ(answer.count, 0);
}

}  // namespace
}  // namespace toolkit
