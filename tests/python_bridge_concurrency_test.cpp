// python_bridge_concurrency_test.cpp - eval and poll requests through the bridge, served by a host thread.
#include "python_host.h"

#include <atomic>

using namespace plc_test;

namespace {

struct PythonBridge : ::testing::Test {
    Bridge br;
    void SetUp() override { br.start(); }

    PYTHON_EVAL fresh_eval(const std::string &code, IEC_BOOL trig) {
        PYTHON_EVAL b;
        memset(&b, 0, sizeof b);
        br.eval_init(&b, 0);
        set_str(b.CODE.value, code);
        b.TRIG.value = trig;
        return b;
    }

    bool no_slot_taken() {
        br.lock();
        bool empty = true;
        for (int i = 0; i < EVAL_FB_SLOTS; i++) empty = empty && br.slots[i] == nullptr;
        br.unlock();
        return empty;
    }
};

TEST_F(PythonBridge, EvalEdgeIsQueuedInItsScanAnsweredAndPickedUpInTheNext) {
    PYTHON_EVAL a = fresh_eval("add 2 3", 1);
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(a.REQ_STATE.value, EVAL_QUEUED);
    EXPECT_EQ(br.slots[0], &a);
    EXPECT_EQ(str(a.XCHG.value), "add 2 3");
    EXPECT_EQ(a.PENDING.value, 1);
    EXPECT_EQ(a.ACK.value, 0);
    EXPECT_EQ(br.state(), uint32_t(PYSTATE_SCAN_LOCKED | PYSTATE_WAKE_HOST));

    // The host's first call passes a result although nothing is being evaluated: it is dropped.
    br.start_host("stale result");
    ASSERT_TRUE(br.wait_answered({&a}));
    auto served = br.served_copy();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].text, "add 2 3");
    EXPECT_EQ(served[0].id, &a);

    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(str(a.RESULT.value), "5");
    EXPECT_EQ(a.ACK.value, 1);
    EXPECT_EQ(a.REQ_STATE.value, EVAL_IDLE);
    EXPECT_EQ(a.PENDING.value, 0);
    EXPECT_TRUE(no_slot_taken());

    // TRIG held: no second request, and ACK stays TRUE until TRIG falls.
    for (int i = 0; i < 5; i++) {
        br.scan([&] { br.eval_body(&a); });
        EXPECT_EQ(br.state(), uint32_t(PYSTATE_SCAN_LOCKED));
        EXPECT_EQ(a.ACK.value, 1);
        EXPECT_EQ(a.REQ_STATE.value, EVAL_IDLE);
    }
    a.TRIG.value = 0;
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(a.ACK.value, 0);
    EXPECT_EQ(str(a.RESULT.value), "5");
    EXPECT_EQ(br.served_copy().size(), 1u);
}

TEST_F(PythonBridge, EvalEdgeWhileTheRequestIsPendingIsIgnored) {
    PYTHON_EVAL a = fresh_eval("add 4 4", 1);
    br.scan([&] { br.eval_body(&a); });
    br.hold_answers();
    br.start_host();
    ASSERT_TRUE(br.wait_served(1));
    EXPECT_EQ(br.req_state(&a), EVAL_BUSY);

    set_str(a.CODE.value, "add 9 9");
    a.TRIG.value = 0;
    br.scan([&] { br.eval_body(&a); });
    a.TRIG.value = 1;
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(str(a.CODE_LATCH.value), "add 4 4");
    EXPECT_EQ(a.PENDING.value, 1);
    EXPECT_EQ(br.req_state(&a), EVAL_BUSY);
    EXPECT_EQ(br.state() & PYSTATE_WAKE_HOST, 0u);

    br.allow_answers(1);
    ASSERT_TRUE(br.wait_answered({&a}));
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(str(a.RESULT.value), "8");
    EXPECT_EQ(a.ACK.value, 1);
    EXPECT_EQ(a.PENDING.value, 0);
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(a.REQ_STATE.value, EVAL_IDLE);
    EXPECT_EQ(br.served_copy().size(), 1u);
}

TEST_F(PythonBridge, PollRepeatsWhileTrigIsHeldWithCodeLatchedAgain) {
    PYTHON_EVAL p;
    memset(&p, 0, sizeof p);
    br.poll_init(&p, 0);
    p.TRIG.value = 1;
    int scan_no = 0;
    auto poll_scan = [&](const std::function<void()> &held = {}) {
        set_str(p.CODE.value, "echo c" + std::to_string(++scan_no));
        br.scan([&] { br.poll_body(&p); }, held);
    };
    poll_scan(); // scan 1 latches and queues c1 and gives PENDING up at once
    EXPECT_EQ(p.REQ_STATE.value, EVAL_QUEUED);
    EXPECT_EQ(p.PENDING.value, 0);
    br.hold_answers();
    br.start_host();

    // Each round: the host holds the request while two scans run, then answers.
    std::vector<std::string> expected_texts = {"echo c1"};
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(br.wait_served(size_t(round + 1)));
        EXPECT_EQ(br.served_copy().back().text, expected_texts.back());
        int latched_in = scan_no + 1;
        poll_scan(); // latches again, no result yet: ACK FALSE
        EXPECT_EQ(p.ACK.value, 0);
        EXPECT_EQ(p.PENDING.value, 1);
        poll_scan(); // PENDING already TRUE: the latch keeps the earlier text
        EXPECT_EQ(p.ACK.value, 0);
        EXPECT_EQ(str(p.CODE_LATCH.value), "echo c" + std::to_string(latched_in));
        EXPECT_EQ(br.state() & PYSTATE_WAKE_HOST, 0u);

        br.allow_answers(1);
        ASSERT_TRUE(br.wait_answered({&p}));
        br.hold_answers();
        // picks up the answer and queues the latched text in the same scan
        poll_scan([&] { EXPECT_EQ(p.REQ_STATE.value, EVAL_QUEUED); });
        EXPECT_EQ(p.ACK.value, 1);
        EXPECT_EQ("echo " + str(p.RESULT.value), expected_texts.back());
        EXPECT_EQ(p.PENDING.value, 0);
        EXPECT_TRUE(br.state() & PYSTATE_WAKE_HOST);
        expected_texts.push_back("echo c" + std::to_string(latched_in));
    }

    // TRIG falls while a request is out: its answer is still picked up, nothing new is queued.
    ASSERT_TRUE(br.wait_served(4));
    br.allow_answers(-1);
    ASSERT_TRUE(br.wait_answered({&p}));
    p.TRIG.value = 0;
    br.scan([&] { br.poll_body(&p); });
    EXPECT_EQ(p.ACK.value, 1);
    EXPECT_EQ("echo " + str(p.RESULT.value), expected_texts.back());
    EXPECT_EQ(p.REQ_STATE.value, EVAL_IDLE);
    br.scan([&] { br.poll_body(&p); });
    EXPECT_EQ(p.ACK.value, 0);
    EXPECT_EQ(br.served_copy().size(), 4u);
}

TEST_F(PythonBridge, ScanThatMissesTheLockLatchesButNeitherExchangesNorWakes) {
    std::atomic<int> wakes{0};
    std::atomic<bool> ending{false};
    std::thread waiter([&] {
        while (br.wait_commands() == 0 && !ending.load()) wakes++;
    });
    PYTHON_EVAL a = fresh_eval("echo first", 1);

    br.lock(); // the host's thread holds the lock for a moment
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(br.state(), 0u);
    EXPECT_EQ(a.PENDING.value, 1);
    EXPECT_EQ(str(a.CODE_LATCH.value), "echo first");
    EXPECT_EQ(a.TRIG_PREV.value, 1);
    EXPECT_EQ(a.REQ_STATE.value, EVAL_IDLE);
    EXPECT_EQ(str(a.XCHG.value), "");
    EXPECT_EQ(br.slots[0], nullptr);
    br.unlock();
    // A wake would reach the waiter at once; a short look is enough to see none came.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(wakes.load(), 0);

    // The next scan with the lock queues the text latched before and wakes the host.
    set_str(a.CODE.value, "echo second");
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(a.REQ_STATE.value, EVAL_QUEUED);
    EXPECT_EQ(str(a.XCHG.value), "echo first");
    EXPECT_EQ(br.slots[0], &a);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (wakes.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(wakes.load(), 1);

    ending = true;
    br.stop();
    waiter.join();
}

TEST_F(PythonBridge, ScanThatMissesTheLockLeavesAnAnswerForALaterScan) {
    PYTHON_EVAL a = fresh_eval("add 1 2", 1);
    PYTHON_EVAL b = fresh_eval("add 5 5", 0);
    auto bodies = [&] {
        br.eval_body(&a);
        br.eval_body(&b);
    };
    br.scan(bodies);
    br.start_host();
    ASSERT_TRUE(br.wait_answered({&a}));

    b.TRIG.value = 1;
    br.lock();
    br.scan(bodies);
    EXPECT_EQ(a.REQ_STATE.value, EVAL_DONE);
    EXPECT_EQ(a.ACK.value, 0);
    EXPECT_EQ(str(a.RESULT.value), "");
    EXPECT_EQ(b.REQ_STATE.value, EVAL_IDLE);
    EXPECT_EQ(b.PENDING.value, 1);
    br.unlock();

    br.scan(bodies, [&] { EXPECT_EQ(b.REQ_STATE.value, EVAL_QUEUED); });
    EXPECT_EQ(a.ACK.value, 1);
    EXPECT_EQ(str(a.RESULT.value), "3");
    ASSERT_TRUE(br.wait_answered({&b}));
    br.scan(bodies);
    EXPECT_EQ(b.ACK.value, 1);
    EXPECT_EQ(str(b.RESULT.value), "10");
}

// Drives one request of block b to its pick-up; the host thread starts with the first request.
void round_trip(PythonBridge &t, PYTHON_EVAL &b) {
    b.TRIG.value = 1;
    int32_t queued = -1;
    t.br.scan([&] { t.br.eval_body(&b); }, [&] { queued = b.REQ_STATE.value; });
    ASSERT_EQ(queued, EVAL_QUEUED);
    if (!t.br.host.joinable()) t.br.start_host();
    ASSERT_TRUE(t.br.wait_answered({&b}));
    t.br.scan([&] { t.br.eval_body(&b); });
    ASSERT_EQ(b.ACK.value, 1);
    b.TRIG.value = 0;
    t.br.scan([&] { t.br.eval_body(&b); });
}

TEST_F(PythonBridge, ResultsAreCutTo126CharactersAndNullIsEmpty) {
    struct Case {
        const char *code;
        std::string result;
    } cases[] = {
        {"rep 200", letters(126)}, {"rep 126", letters(126)}, {"rep 125", letters(125)},
        {"add 20 22", "42"},       {"null", ""},              {"echo ", ""},
    };
    PYTHON_EVAL a = fresh_eval("", 0);
    a.XCHG.flags = FLAG_DEBUG; // traced, not forced: the byte after the characters must not change
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        set_str(a.CODE.value, c.code);
        ASSERT_NO_FATAL_FAILURE(round_trip(*this, a));
        EXPECT_EQ(str(a.RESULT.value), c.result);
        EXPECT_EQ(a.XCHG.flags, FLAG_DEBUG);
    }
}

TEST_F(PythonBridge, RequestTextIsATerminatedCopyOfExactlyItsLength) {
    std::string long126 = "echo " + letters(121);
    ASSERT_EQ(long126.size(), 126u);
    struct Case {
        std::string code;
        char leftover; // fills the bytes of CODE past its length
    } cases[] = {{long126, 0}, {"echo hi", 'X'}, {"", 'Y'}, {"rep 3", 0}};
    PYTHON_EVAL a = fresh_eval("", 0);
    a.XCHG.flags = FLAG_DEBUG;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        set_str(a.CODE.value, c.code);
        memset(a.CODE.value.chars + c.code.size(), c.leftover, IEC_STRING_MAX - c.code.size());
        ASSERT_NO_FATAL_FAILURE(round_trip(*this, a));
        Served s = br.served_copy().back();
        EXPECT_EQ(s.text, c.code);
        EXPECT_EQ(s.id, &a);
        // The host's text lies outside the record, so nothing of the block was written for it.
        uintptr_t text = uintptr_t(s.where), record = uintptr_t(&a);
        EXPECT_TRUE(text < record || text >= record + sizeof a);
        EXPECT_EQ(a.XCHG.flags, FLAG_DEBUG);
    }
}

TEST_F(PythonBridge, ForcedXchgKeepsItsLengthAndIsHandedOutTerminated) {
    std::string long126 = "echo " + letters(121);
    struct Case {
        std::string forced;    // the forced request text
        std::string received;  // what the block's RESULT becomes
    } cases[] = {
        {"echo abc", std::string("abc\0\0\0\0\0", 8)},
        {"rep 200", letters(7)},
        {long126, letters(121) + std::string(5, '\0')},
        {"null", "null"}, // a null answer leaves a forced XCHG as it is
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.forced);
        PYTHON_EVAL a = fresh_eval("add 1 1", 0);
        set_str(a.XCHG.value, c.forced);
        a.XCHG.flags = FLAG_FORCE | FLAG_DEBUG;
        ASSERT_NO_FATAL_FAILURE(round_trip(*this, a));
        EXPECT_EQ(br.served_copy().back().text, c.forced);
        EXPECT_EQ(str(a.RESULT.value), c.received);
        EXPECT_EQ(a.XCHG.flags, FLAG_FORCE | FLAG_DEBUG);
    }
}

TEST_F(PythonBridge, ThreeBlocksTriggeredInOneScanEachGetTheirOwnAnswer) {
    PYTHON_EVAL a = fresh_eval("add 1 1", 1), b = fresh_eval("add 2 2", 1), c = fresh_eval("add 3 3", 1);
    auto bodies = [&] {
        br.eval_body(&a);
        br.eval_body(&b);
        br.eval_body(&c);
    };
    br.scan(bodies);
    EXPECT_EQ(br.slots[0], &a);
    EXPECT_EQ(br.slots[1], &b);
    EXPECT_EQ(br.slots[2], &c);
    br.start_host();
    ASSERT_TRUE(br.wait_answered({&a, &b, &c}));
    auto served = br.served_copy();
    ASSERT_EQ(served.size(), 3u); // oldest first
    EXPECT_EQ(served[0].id, &a);
    EXPECT_EQ(served[1].id, &b);
    EXPECT_EQ(served[2].id, &c);
    br.scan(bodies);
    EXPECT_EQ(str(a.RESULT.value), "2");
    EXPECT_EQ(str(b.RESULT.value), "4");
    EXPECT_EQ(str(c.RESULT.value), "6");
    for (PYTHON_EVAL *x : {&a, &b, &c}) {
        EXPECT_EQ(x->ACK.value, 1);
        EXPECT_EQ(x->REQ_STATE.value, EVAL_IDLE);
    }
}

TEST_F(PythonBridge, BlockThatFindsTheTableFullQueuesInALaterScan) {
    const int n = EVAL_FB_SLOTS + 1;
    std::vector<PYTHON_EVAL> blocks(n);
    std::vector<PYTHON_EVAL *> first;
    for (int i = 0; i < n; i++) {
        blocks[i] = fresh_eval("add 1000 " + std::to_string(i), 1);
        if (i < EVAL_FB_SLOTS) first.push_back(&blocks[i]);
    }
    auto bodies = [&] {
        for (PYTHON_EVAL &b : blocks) br.eval_body(&b);
    };
    br.scan(bodies);
    PYTHON_EVAL &last = blocks[n - 1];
    for (PYTHON_EVAL *b : first) EXPECT_EQ(b->REQ_STATE.value, EVAL_QUEUED);
    EXPECT_EQ(last.REQ_STATE.value, EVAL_IDLE);
    EXPECT_EQ(last.PENDING.value, 1);

    br.start_host();
    ASSERT_TRUE(br.wait_answered(first));
    // the first ones pick up their answers, the last one queues at last
    br.scan(bodies, [&] { EXPECT_EQ(last.REQ_STATE.value, EVAL_QUEUED); });
    ASSERT_TRUE(br.wait_answered({&last}));
    br.scan(bodies);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(blocks[i].ACK.value, 1) << i;
        EXPECT_EQ(str(blocks[i].RESULT.value), std::to_string(1000 + i)) << i;
    }
    auto served = br.served_copy();
    ASSERT_EQ(served.size(), size_t(n));
    for (int i = 0; i < n; i++) EXPECT_EQ(served[i].id, &blocks[i]) << i;
}

TEST_F(PythonBridge, RequestOfABlockInitialisedAgainDoesNotHoldUpLaterOnes) {
    PYTHON_EVAL a = fresh_eval("add 1 1", 1), b = fresh_eval("add 2 3", 0);
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(br.slots[0], &a);
    br.eval_init(&a, 0); // a's request is abandoned while it still sits in the first slot
    b.TRIG.value = 1;
    br.scan([&] {
        br.eval_body(&a);
        br.eval_body(&b);
    });
    EXPECT_EQ(br.slots[1], &b);
    br.start_host();
    ASSERT_TRUE(br.wait_answered({&b}));
    br.scan([&] { br.eval_body(&b); });
    EXPECT_EQ(str(b.RESULT.value), "5");
    auto served = br.served_copy();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].id, &b);
    EXPECT_EQ(a.REQ_STATE.value, EVAL_IDLE);
}

TEST_F(PythonBridge, StopWakesTheWaitingHostWithNullAndLaterCallsReturnAtOnce) {
    PYTHON_EVAL a = fresh_eval("add 1 1", 0);
    ASSERT_NO_FATAL_FAILURE(round_trip(*this, a)); // the host has answered and waits for the next request
    br.stop_plc_only();
    ASSERT_TRUE(br.wait_host_done());
    EXPECT_EQ(br.served_copy().size(), 1u);

    int marker;
    void *id = &marker;
    EXPECT_EQ(br.iterate("late result", &id), nullptr);
    EXPECT_EQ(br.iterate(nullptr, &id), nullptr);
    EXPECT_EQ(id, &marker);
    EXPECT_TRUE(br.state() & PYSTATE_SHUTDOWN);

    // The next start clears the bridge: requests are served from the first slot again.
    br.start();
    EXPECT_EQ(br.state(), 0u);
    br.eval_init(&a, 0);
    set_str(a.CODE.value, "add 2 2");
    a.TRIG.value = 1;
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(br.slots[0], &a);
    br.start_host();
    ASSERT_TRUE(br.wait_answered({&a}));
    br.scan([&] { br.eval_body(&a); });
    EXPECT_EQ(str(a.RESULT.value), "4");
}

TEST_F(PythonBridge, StopWhileTheHostEvaluatesAbandonsTheRequest) {
    PYTHON_EVAL a = fresh_eval("add 1 1", 1);
    br.scan([&] { br.eval_body(&a); });
    br.hold_answers();
    br.start_host();
    ASSERT_TRUE(br.wait_served(1));
    br.stop_plc_only();
    br.allow_answers(-1); // the host's answer comes after the stop
    ASSERT_TRUE(br.wait_host_done());
    EXPECT_EQ(a.REQ_STATE.value, EVAL_BUSY);
    br.eval_init(&a, 0);
    EXPECT_EQ(a.REQ_STATE.value, EVAL_IDLE);
}

TEST_F(PythonBridge, GearWithN1ActsAsEvalOnTrig) {
    PYTHON_GEAR g;
    memset(&g, 0, sizeof g); // init keeps whatever flags the record holds
    br.gear_init(&g, 0);
    g.N.value = 1;
    g.TRIG.value = 1;
    set_str(g.CODE.value, "add 6 7");
    br.scan([&] { br.gear_body(&g); });
    EXPECT_EQ(g.INNER_EVAL.REQ_STATE.value, EVAL_QUEUED);
    br.start_host();
    ASSERT_TRUE(br.wait_answered({&g.INNER_EVAL}));
    EXPECT_EQ(br.served_copy()[0].id, &g.INNER_EVAL);
    for (int i = 0; i < 4; i++) {
        br.scan([&] { br.gear_body(&g); });
        EXPECT_EQ(g.ACK.value, 1);
        EXPECT_EQ(str(g.RESULT.value), "13");
        EXPECT_EQ(g.COUNTER.value, 0);
    }
    g.TRIG.value = 0;
    br.scan([&] { br.gear_body(&g); });
    EXPECT_EQ(g.ACK.value, 0);
    EXPECT_EQ(br.served_copy().size(), 1u);
}

TEST_F(PythonBridge, GearWithN3DropsAckWhenTheInnerTrigFalls) {
    PYTHON_GEAR g;
    memset(&g, 0, sizeof g); // init keeps whatever flags the record holds
    br.gear_init(&g, 0);
    g.N.value = 3;
    g.TRIG.value = 1;
    set_str(g.CODE.value, "add 1 1");
    auto exec = [&] { br.scan([&] { br.gear_body(&g); }); };
    exec();
    exec();
    EXPECT_EQ(g.INNER_EVAL.REQ_STATE.value, EVAL_IDLE);
    exec(); // execution 3 fires
    EXPECT_EQ(g.INNER_EVAL.REQ_STATE.value, EVAL_QUEUED);
    br.start_host();
    ASSERT_TRUE(br.wait_answered({&g.INNER_EVAL}));
    exec(); // 4: picked up although the inner TRIG is FALSE again
    EXPECT_EQ(g.ACK.value, 1);
    EXPECT_EQ(str(g.RESULT.value), "2");
    exec(); // 5: ACK falls
    EXPECT_EQ(g.ACK.value, 0);
    set_str(g.CODE.value, "add 2 2");
    // 6 fires again with the current code
    br.scan([&] { br.gear_body(&g); }, [&] { EXPECT_EQ(g.INNER_EVAL.REQ_STATE.value, EVAL_QUEUED); });
    ASSERT_TRUE(br.wait_answered({&g.INNER_EVAL}));
    exec();
    EXPECT_EQ(g.ACK.value, 1);
    EXPECT_EQ(str(g.RESULT.value), "4");
    EXPECT_EQ(br.served_copy().size(), 2u);
}

} // namespace
