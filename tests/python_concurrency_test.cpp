// python_concurrency_test.cpp - back-to-back scans against a free-running host: no answer lost or misplaced.
#include "python_host.h"

using namespace plc_test;

namespace {

// Scans run as fast as they can while the host answers, so scans regularly miss the lock the
// host holds. Every eval block asks "add BASE SEQ" round after round; every poll block asks with
// the scan number in its text. Whatever the interleaving, each answer must reach its own block,
// eval answers must belong to the request in flight, and poll answers must come in order.
TEST(PythonBridgeUnderLoad, EveryAnswerReachesItsOwnBlock) {
    Bridge br;
    br.start();
    constexpr int EVALS = 3, POLLS = 3, ROUNDS = 300;
    PYTHON_EVAL evals[EVALS], polls[POLLS];
    struct EvalRun {
        int phase = 0; // 0 raise TRIG with a new text, 1 wait for ACK, 2 drop TRIG
        long seq = 0, done = 0;
    } er[EVALS];
    struct PollRun {
        long last = 0, answers = 0;
    } pr[POLLS];
    auto base = [](int k) { return 1000000L * (k + 1); };
    for (int k = 0; k < EVALS; k++) {
        memset(&evals[k], 0, sizeof evals[k]);
        br.eval_init(&evals[k], 0);
    }
    for (int j = 0; j < POLLS; j++) {
        memset(&polls[j], 0, sizeof polls[j]);
        br.poll_init(&polls[j], 0);
        polls[j].TRIG.value = 1;
    }

    long scan_no = 0, missed = 0;
    bool host_started = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto finished = [&] {
        for (auto &e : er)
            if (e.done < ROUNDS) return false;
        for (auto &p : pr)
            if (p.answers < ROUNDS) return false;
        return true;
    };
    while (!finished()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "requests stopped being answered";
        scan_no++;
        for (int k = 0; k < EVALS; k++) {
            EvalRun &r = er[k];
            if (r.phase == 0) {
                set_str(evals[k].CODE.value, "add " + std::to_string(base(k)) + " " + std::to_string(r.seq));
                evals[k].TRIG.value = 1;
                r.phase = 1;
            } else if (r.phase == 2) {
                evals[k].TRIG.value = 0;
                r.phase = 0;
            }
        }
        for (int j = 0; j < POLLS; j++)
            set_str(polls[j].CODE.value, "add " + std::to_string(base(EVALS + j)) + " " + std::to_string(scan_no));

        bool locked = false;
        br.scan([&] {
            locked = (br.state() & PYSTATE_SCAN_LOCKED) != 0;
            if (!locked) missed++;
            for (auto &e : evals) br.eval_body(&e);
            for (auto &p : polls) br.poll_body(&p);
        });
        if (!host_started) {
            br.start_host();
            host_started = true;
        }

        for (int k = 0; k < EVALS; k++) {
            EvalRun &r = er[k];
            if (r.phase == 1 && evals[k].ACK.value) {
                ASSERT_EQ(str(evals[k].RESULT.value), std::to_string(base(k) + r.seq)) << "eval " << k;
                r.done++;
                r.seq++;
                r.phase = 2;
            }
        }
        for (int j = 0; j < POLLS; j++) {
            // A scan without the lock leaves ACK as the previous scan set it.
            if (!locked || !polls[j].ACK.value) continue;
            long s = std::stol(str(polls[j].RESULT.value)) - base(EVALS + j);
            ASSERT_GT(s, pr[j].last) << "poll " << j; // in order, each answer once
            ASSERT_LE(s, scan_no) << "poll " << j;
            pr[j].last = s;
            pr[j].answers++;
        }
        std::this_thread::yield();
    }
    br.stop();

    // The host saw each request with the identity of the block that asked.
    auto served = br.served_copy();
    long picked_up = 0;
    for (auto &e : er) picked_up += e.done;
    for (auto &p : pr) picked_up += p.answers;
    EXPECT_GE(long(served.size()), picked_up);
    EXPECT_LE(long(served.size()), picked_up + EVALS + POLLS); // at most one in flight per block
    for (const Served &s : served) {
        long b = 0, n = 0;
        ASSERT_EQ(sscanf(s.text.c_str(), "add %ld %ld", &b, &n), 2) << s.text;
        int k = int(b / 1000000L) - 1;
        ASSERT_TRUE(k >= 0 && k < EVALS + POLLS) << s.text;
        EXPECT_EQ(s.id, k < EVALS ? &evals[k] : &polls[k - EVALS]) << s.text;
    }
    RecordProperty("scans", int(scan_no));
    RecordProperty("scans_without_lock", int(missed));
}

} // namespace
