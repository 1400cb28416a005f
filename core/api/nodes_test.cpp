/*
 * Exercises the node pool through its public calls: address and seed filtering on plain values,
 * then health checks, replacement, token search and failback against scripted nodes. The pool
 * tests add nodes in order of preference before MakeClient, then make a node unready or have it
 * refuse a token, and ask the pool what it chooses. Probe counters show whether an answer came
 * from the network or from remembered state. Pool time moves only by clock_.Advance, while
 * background tasks run in real time, so tests wait for those with Flight::Wait or eventually.
 */
#include "core/api/nodes.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/api/fixture_test.h"

namespace velkor::api {
namespace {

using namespace std::chrono_literals;

TEST(AcceptNode, Normalises) {
  struct Case {
    std::string raw;
    bool http;
    std::optional<std::string> want;
  };
  // The default port goes (443 for https, 80 for http) while 8443 stays, and trailing slashes are
  // stripped. Anything beyond scheme, host and port refuses the address, even a lone "?" with
  // nothing after it.
  const Case cases[] = {
      {" HTTPS://Node.Example:443// ", false, "https://node.example"},
      {"https://node.example:8443", false, "https://node.example:8443"},
      {"https://[2001:DB8::1]:8443/", false, "https://[2001:db8::1]:8443"},
      {"https://[::1]", false, "https://[::1]"},
      {"http://node.example", false, std::nullopt},
      {"http://node.example:80/", true, "http://node.example"},
      {"ftp://node.example", true, std::nullopt},
      {"https://node.example/api", false, std::nullopt},
      {"https://node.example?x=1", false, std::nullopt},
      {"https://node.example/?", false, std::nullopt},
      {"https://node.example#top", false, std::nullopt},
      {"https://user@node.example", false, std::nullopt},
      {"https://", false, std::nullopt},
      {"node.example", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(AcceptNode(c.raw, c.http), c.want) << c.raw;
}

TEST(NewNodes, KeepsOrderDropsDuplicatesAndRejects) {
  // The second seed becomes the first once normalised, and the http one is refused without the
  // flag. Putting b before a shows that the order is the caller's and not sorted.
  auto p = NewNodes({"https://b.example", "HTTPS://B.example:443/", "http://c.example", "https://a.example"},
                    false);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->List(), (std::vector<std::string>{"https://b.example", "https://a.example"}));
  EXPECT_EQ((*p)->Current(), "https://b.example");

  // With both seeds refused the result is an error, so a caller never gets a pool without nodes.
  auto none = NewNodes({"http://c.example", "https://x.example/path"}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(ApiError(none.error()).Kind, KindBadRequest);
  EXPECT_EQ(none.error().Message(), "Нет ни одного адреса ноды");
  EXPECT_EQ(SplitSeeds(" https://a.example , ,https://b.example,"),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST(Nodes, UpdateFromServer) {
  auto p = *NewNodes({"https://seed.example"}, false);
  // The upper-case seed is recognised as already present and the http address is refused, so four
  // listed addresses add only two.
  p->UpdateFromServer({"https://one.example", "https://SEED.example", "http://plain.example", "https://two.example"});
  EXPECT_EQ(p->List(), (std::vector<std::string>{"https://seed.example", "https://one.example",
                                                  "https://two.example"}));
  // Make a server-listed node the chosen one through the pool's own rules.
  auto bg = base::Context::Background();
  // The failed address is not the chosen one, so Replace hands back the chosen seed.
  EXPECT_EQ(p->Replace(bg, "https://elsewhere.example"), "https://seed.example");
  // The seed survives a list that omits it; the learned one.example does not.
  p->UpdateFromServer({"https://two.example"});
  EXPECT_EQ(p->List(), (std::vector<std::string>{"https://seed.example", "https://two.example"}));
  EXPECT_EQ(p->Current(), "https://seed.example");
}

class PoolTest : public Service {
 protected:
  // Waits (in real time, bounded) for a background probe to be seen.
  static bool eventually(const std::function<bool()>& cond) {
    // Up to 2000 pauses of 2 ms, so at least 4 s before giving up.
    for (int i = 0; i < 2000 && !cond(); i++) std::this_thread::sleep_for(2ms);
    // Asks once more after the loop has already seen true, so cond must stay true and bear an
    // extra call.
    return cond();
  }
};

TEST_F(PoolTest, ServerListedChosenNodeStaysOrFallsBackToSeed) {
  AddRefused();
  auto& b = AddNode();
  MakeClient();
  auto seeds = addresses_;
  // b as a server-listed node only: a pool of the refused seed, b learned later.
  auto p = *NewNodes({seeds[0]}, true, nullptr, &clock_);
  p->UpdateFromServer({b.Address()});
  // The seed is both chosen and failed, so this sweep makes the learned b the chosen node.
  EXPECT_EQ(p->Replace(ctx_, seeds[0]), b.Address());
  p->UpdateFromServer({b.Address(), "https://new.example"});
  EXPECT_EQ(p->Current(), b.Address());
  // The chosen b is no longer listed, so the choice returns to the seed, although that was the
  // node just replaced.
  p->UpdateFromServer({"https://new.example"});
  EXPECT_EQ(p->Current(), seeds[0]);
}

TEST_F(PoolTest, HealthCache) {
  auto& a = AddNode();
  auto& b = AddNode();
  MakeClient();
  b.SetReady(false);
  EXPECT_EQ(Pool().Healthy(ctx_), std::vector<std::string>{a.Address()});
  // Half of the 10 s cache term: b's recovery stays unseen and both probe counts remain at 1.
  clock_.Advance(5s);
  b.SetReady(true);
  EXPECT_EQ(Pool().Healthy(ctx_), std::vector<std::string>{a.Address()});
  EXPECT_EQ(a.Probes(), 1u);
  EXPECT_EQ(b.Probes(), 1u);

  // Stale: the old list at once, a new check in the background.
  clock_.Advance(5s);
  EXPECT_EQ(Pool().Healthy(ctx_), std::vector<std::string>{a.Address()});
  ASSERT_TRUE(eventually([&] { return Pool().Healthy(ctx_).size() == 2; }));
  // Polling added no probes of its own: calls during the refresh share its round, and the result
  // is fresh because the fake clock stands still.
  EXPECT_EQ(b.Probes(), 2u);

  // A changed list invalidates the cache.
  Pool().UpdateFromServer({});
  // Both nodes are seeds and outlast the empty list. The clock has not moved, so the third probe
  // comes from the update alone.
  EXPECT_EQ(Pool().Healthy(ctx_).size(), 2u);
  EXPECT_EQ(b.Probes(), 3u);
}

TEST_F(PoolTest, ChooseFirstHealthy) {
  auto& a = AddNode();
  auto& b = AddNode();
  MakeClient();
  a.SetReady(false);
  EXPECT_EQ(Pool().ChooseFirstHealthy(ctx_), b.Address());
  EXPECT_EQ(Pool().Current(), b.Address());
  b.SetReady(false);
  EXPECT_EQ(Pool().ChooseFirstHealthy(ctx_), std::nullopt);
  // A search that finds nobody leaves the choice as it was, so Current still names a node.
  EXPECT_EQ(Pool().Current(), b.Address());
}

TEST_F(PoolTest, ProbesReadWholeBodies) {
  auto& a = AddNode();
  HTTPClient hc;
  // nlohmann::json sorts its keys, which puts "padding" before "ready": a probe that stopped
  // reading early would miss the flag.
  auto padded = [](nlohmann::json j, size_t pad) {
    j["padding"] = std::string(pad, 'x');
    return testnode::JSONAnswer(200, j);
  };
  // Readiness takes status 200 and the boolean true together; the string "yes", a 503 and broken
  // JSON each fail.
  struct Case {
    testnode::Answer answer;
    bool ready;
  } cases[] = {
      {padded({{"ready", true}}, 70'000), true},
      {padded({{"ready", true}}, 1 << 20), true},
      {padded({{"ready", false}}, 70'000), false},
      {padded({{"ready", "yes"}}, 10), false},
      {testnode::JSONAnswer(503, {{"ready", true}}), false},
      {testnode::Answer{.status = 200, .body = std::string(70'000, '{')}, false},
  };
  for (auto& c : cases) {
    a.Script("GET", "/readyz", {c.answer});
    EXPECT_EQ(IsReady(ctx_, hc, a.Address()), c.ready) << c.answer.body.substr(0, 40);
  }

  // Here the status alone decides: the bodies are not JSON, and even 5 MiB of them does not spoil
  // a 200.
  struct Known {
    testnode::Answer answer;
    bool knows;
  } known[] = {
      {testnode::Answer{.status = 200, .body = std::string(70'000, 'x')}, true},
      {testnode::Answer{.status = 200, .body = std::string(5 << 20, 'x')}, true},
      {testnode::Answer{.status = 401, .body = std::string(70'000, 'x')}, false},
  };
  for (auto& k : known) {
    a.Script("GET", "/api/auth/me", {k.answer});
    EXPECT_EQ(Knows(ctx_, hc, a.Address(), "Bearer tok"), k.knows) << k.answer.status;
  }
}

TEST_F(PoolTest, ReplaceForAnotherNodeAsksNobody) {
  auto& a = AddNode();
  auto& b = AddNode();
  MakeClient();
  // The chosen node is a, so a failure reported for b needs no sweep.
  EXPECT_EQ(Pool().Replace(ctx_, b.Address()), a.Address());
  EXPECT_EQ(a.Probes() + b.Probes(), 0u);
}

TEST_F(PoolTest, ConcurrentReplaceShareOneSweep) {
  auto refused = AddRefused();
  auto& b = AddNode();
  MakeClient();
  testnode::Answer slow = testnode::JSONAnswer(200, {{"ready", true}});
  slow.stallHead = true;
  b.Script("GET", "/readyz", {slow});
  std::optional<std::string> first, second;
  std::jthread t1([&] { first = Pool().Replace(ctx_, refused); });
  // One counted probe means the first sweep is under way and held by the stalled answer, so the
  // second caller meets it running.
  ASSERT_TRUE(eventually([&] { return b.Probes() == 1; }));
  std::jthread t2([&] { second = Pool().Replace(ctx_, refused); });
  std::this_thread::sleep_for(20ms);  // lets the second caller join the sweep
  b.Release();
  t1.join();
  t2.join();
  EXPECT_EQ(first, b.Address());
  EXPECT_EQ(second, b.Address());
  // A second caller arriving after the sweep would also get b without a probe, since refused is no
  // longer chosen by then; the 20 ms need not be exact.
  EXPECT_EQ(b.Probes(), 1u);
}

TEST_F(PoolTest, ReplaceWithoutReadyNodeKeepsTheFailedOne) {
  auto& a = AddNode();
  auto& b = AddNode();
  MakeClient();
  b.SetReady(false);
  EXPECT_EQ(Pool().Replace(ctx_, a.Address()), std::nullopt);
  EXPECT_EQ(Pool().Current(), a.Address());
  EXPECT_EQ(a.Probes(), 0u);  // the failed node itself is not probed
}

TEST_F(PoolTest, TokenSearchMarksTheRefusingNodeLagging) {
  auto& a = AddNode();
  auto& b = AddNode();
  MakeClient();
  a.RefuseToken("tok");
  EXPECT_EQ(Pool().NodeKnowing(ctx_, "Bearer tok", a.Address()), b.Address());
  EXPECT_EQ(Pool().Current(), b.Address());

  // For 60 s neither a replacement sweep nor failback goes back to a.
  EXPECT_EQ(Pool().Replace(ctx_, b.Address()), std::nullopt);
  EXPECT_EQ(a.Probes(), 0u);
  // The mark ends at exactly 60 s, so failback may probe a again.
  clock_.Advance(60s);
  auto fb = Pool().FailbackIfDue();
  ASSERT_NE(fb, nullptr);
  fb->Wait();
  EXPECT_EQ(a.Probes(), 1u);
  // One good probe is not enough for failback, yet Replace below may take a at once because it
  // needs only one.
  EXPECT_EQ(Pool().Current(), b.Address());
  EXPECT_EQ(Pool().Replace(ctx_, b.Address()), a.Address());
}

TEST_F(PoolTest, RefusedTokenIsRememberedFor30Seconds) {
  auto& a = AddNode();
  auto& b = AddNode();
  MakeClient();
  a.RefuseToken("tok");
  b.RefuseToken("tok");
  // Only b is asked, because a is the node that has just refused.
  EXPECT_EQ(Pool().NodeKnowing(ctx_, "Bearer tok", a.Address()), std::nullopt);
  EXPECT_EQ(b.TokenProbes(), 1u);
  clock_.Advance(29s);
  EXPECT_EQ(Pool().NodeKnowing(ctx_, "Bearer tok", a.Address()), std::nullopt);
  EXPECT_EQ(b.TokenProbes(), 1u);
  // The memory covers one authorization value, so another token is tried at once, and b becomes
  // the chosen node.
  EXPECT_EQ(Pool().NodeKnowing(ctx_, "Bearer other", a.Address()), b.Address());
  EXPECT_EQ(b.TokenProbes(), 2u);
  clock_.Advance(1s);
  // 29 s + 1 s reaches the 30 s limit, so the search runs again. It asks a even though the search
  // before marked it lagging: that mark does not bind token searches.
  EXPECT_EQ(Pool().NodeKnowing(ctx_, "Bearer tok", b.Address()), std::nullopt);
  EXPECT_EQ(a.TokenProbes(), 1u);
}

// Attempts run at 60, 120, 180 and 240 s after the switch to b. The probe at 60 s is good, the one
// at 120 s fails and clears the count, and those at 180 and 240 s make the pair that brings a
// back.
TEST_F(PoolTest, FailbackAfterTwoGoodProbes60SecondsApart) {
  auto& a = AddNode();
  auto& b = AddNode();
  MakeClient();
  a.SetReady(false);
  ASSERT_EQ(Pool().ChooseFirstHealthy(ctx_), b.Address());
  a.SetReady(true);
  // Tells whether an attempt was due, and waits for its end so that Current and the probe counts
  // are settled.
  auto attempt = [&] {
    auto fb = Pool().FailbackIfDue();
    if (fb) fb->Wait();
    return fb != nullptr;
  };
  EXPECT_FALSE(attempt());  // the switch to b was just now
  clock_.Advance(60s);
  EXPECT_TRUE(attempt());
  EXPECT_EQ(Pool().Current(), b.Address());
  clock_.Advance(59s);
  EXPECT_FALSE(attempt());
  // A failed probe in between starts the count again.
  a.SetReady(false);
  clock_.Advance(1s);
  EXPECT_TRUE(attempt());
  a.SetReady(true);
  clock_.Advance(60s);
  EXPECT_TRUE(attempt());
  EXPECT_EQ(Pool().Current(), b.Address());
  clock_.Advance(60s);
  EXPECT_TRUE(attempt());
  EXPECT_EQ(Pool().Current(), a.Address());
  EXPECT_EQ(a.Probes(), 5u);  // one by ChooseFirstHealthy, four by failback
  clock_.Advance(60s);
  EXPECT_FALSE(attempt());  // the first node is chosen: nothing to go back to
}

TEST_F(PoolTest, RunningTransferHoldsFailback) {
  auto& a = AddNode();
  auto& b = AddNode();
  MakeClient();
  a.SetReady(false);
  ASSERT_EQ(Pool().ChooseFirstHealthy(ctx_), b.Address());
  a.SetReady(true);
  Pool().TransferFinished();
  Pool().TransferFinished();
  Pool().TransferStarted();  // the extra finishes left the count at 0, so one runs now
  clock_.Advance(60s);
  // The 60 s are over, so the running transfer alone holds the attempt back.
  EXPECT_EQ(Pool().FailbackIfDue(), nullptr);
  Pool().TransferFinished();
  // Due at once when the transfer ends, without a further 60 s.
  auto fb = Pool().FailbackIfDue();
  ASSERT_NE(fb, nullptr);
  fb->Wait();
  EXPECT_EQ(Pool().Current(), b.Address());
}

TEST_F(PoolTest, SendStartsFailback) {
  auto& a = AddNode();
  auto& b = AddNode();
  auto& c = MakeClient();
  a.SetReady(false);
  ASSERT_EQ(Pool().ChooseFirstHealthy(ctx_), b.Address());
  a.SetReady(true);
  for (int i = 0; i < 2; i++) {
    clock_.Advance(60s);
    // Sends until one finds the previous attempt over and starts the next.
    ASSERT_TRUE(eventually([&] {
      EXPECT_TRUE(c.Send(ctx_, Call{.Path = "api/x"}));
      // ChooseFirstHealthy made the first probe, so round 0 waits for 2 and round 1 for 3.
      return a.Probes() == size_t(i) + 2;
    }));
  }
  // The node counts a probe before the pool has booked its answer, so the switch may come a little
  // later.
  ASSERT_TRUE(eventually([&] { return Pool().Current() == a.Address(); }));
  auto r = c.Send(ctx_, Call{.Path = "api/x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Node, a.Address());
  EXPECT_EQ(a.Probes(), 3u);
}

}  // namespace
}  // namespace velkor::api
