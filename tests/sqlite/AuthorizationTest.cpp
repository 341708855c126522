// SPDX-License-Identifier: MIT
#include <atomic>
#include <future>
#include <thread>

#include "LibraryTest.h"

namespace nuvrel {
namespace {

using AuthorizationTest = LibraryTest;
using Status = PhotoAuthorizationStatus;

// What the handler was given and the thread it ran on, so that a test can tell whether the answer
// came on the caller's own thread.
struct Answer {
  Status status;
  std::thread::id thread;
};

// Requests permission and waits for the handler's one call.
Answer request(PhotoLibrary& library) {
  // The counter and the promise are shared with the handler because it could be called again after
  // this function has returned, when plain locals would be gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto answer = std::make_shared<std::promise<Answer>>();
  library.requestAuthorization([calls, answer](Status status) {
    // Only the first call fulfils the promise, since a second set_value would throw
    // std::future_error. Further calls are just counted, and the check below reports those made by
    // then.
    if (calls->fetch_add(1) == 0) answer->set_value({status, std::this_thread::get_id()});
  });
  auto future = answer->get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Answer result = future.get();
  EXPECT_EQ(calls->load(), 1);
  return result;
}

TEST_F(AuthorizationTest, StatusIsKeptPerBundleId) {
  auto app = open(std::chrono::milliseconds(5000), {}, "org.example.app");
  auto other = open(std::chrono::milliseconds(5000), {}, "org.example.other");
  EXPECT_EQ(app->authorizationStatus(), Status::notDetermined);

  // As the command line does it, from any library object.
  ASSERT_EQ(other->setAuthorizationStatus("org.example.app", Status::authorized), nullptr);
  EXPECT_EQ(app->authorizationStatus(), Status::authorized);
  EXPECT_EQ(other->authorizationStatus(), Status::notDetermined);
  // Bundle ids are matched with case: the status stored for org.example.app is not found under its
  // capitals.
  EXPECT_EQ(other->authorizationStatus("ORG.EXAMPLE.APP"), Status::notDetermined);

  // The value made by the cast must come back as 7 and without an error, just like the named ones.
  for (auto status : {Status::limited, Status::restricted, Status::denied, static_cast<Status>(7)}) {
    ASSERT_EQ(app->setAuthorizationStatus("org.example.other", status), nullptr);
    ErrorRef error;
    EXPECT_EQ(app->authorizationStatus("org.example.other", &error), status);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(other->authorizationStatus(), status);
  }
  EXPECT_EQ(open()->authorizationStatus(), Status::authorized);
}

TEST_F(AuthorizationTest, RequestAsksOnceThenAnswersFromTheStoredStatus) {
  std::atomic<int> asked{0};
  auto library = open(std::chrono::milliseconds(5000), [&](const std::string& bundleId) {
    EXPECT_EQ(bundleId, kBundleId);
    ++asked;
    return Status::limited;
  });
  Answer first = request(*library);
  EXPECT_EQ(first.status, Status::limited);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(library->authorizationStatus(), Status::limited);

  Answer second = request(*library);
  EXPECT_EQ(second.status, Status::limited);
  // An answer from the stored status comes on another thread too, so callers meet the same
  // behaviour whether or not a question was asked.
  EXPECT_NE(second.thread, std::this_thread::get_id());
  EXPECT_EQ(asked.load(), 1);

  // A status set from outside is what the next request answers.
  ASSERT_EQ(library->setAuthorizationStatus(kBundleId, Status::authorized), nullptr);
  EXPECT_EQ(request(*library).status, Status::authorized);
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(AuthorizationTest, RequestsAtOnceAskOnce) {
  std::atomic<int> asked{0};
  auto library = open(std::chrono::milliseconds(5000), [&](const std::string&) {
    ++asked;
    // Holds the question open so that other requests arrive while it is pending. Without the pause
    // the first could be answered and stored before the rest began.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Status::authorized;
  });
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 6; ++i) answers.push_back(std::async(std::launch::async, [&] { return request(*library); }));
  for (auto& answer : answers) EXPECT_EQ(answer.get().status, Status::authorized);
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(AuthorizationTest, UnansweredQuestionIsNotStoredAndNoPromptMeansDenied) {
  std::atomic<int> asked{0};
  auto undecided = open(std::chrono::milliseconds(5000), [&](const std::string&) {
    ++asked;
    return Status::notDetermined;
  });
  EXPECT_EQ(request(*undecided).status, Status::notDetermined);
  EXPECT_EQ(request(*undecided).status, Status::notDetermined);
  // Two requests, two questions: notDetermined does not count as an answer, so the next request
  // asks again.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(undecided->authorizationStatus(), Status::notDetermined);

  // Opened without a prompt callback. Its denial is stored, unlike the undecided answers above.
  auto nobodyToAsk = open();
  EXPECT_EQ(request(*nobodyToAsk).status, Status::denied);
  EXPECT_EQ(nobodyToAsk->authorizationStatus(), Status::denied);
}

}  // namespace
}  // namespace nuvrel
