// The fault-injection test's checker on small histories of three nodes: one
// clean run, then each property broken by a change to it, and the changes a
// correct cluster may show that must not count as violations.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/nemesis/history.h"

namespace {

using nemesis::Property;

// Token 1 s, consensus 1.2 s, grace 2 s, slack 1 s: detection 2.2 s. Node 0 is cut off from 105 to 110 (its corosync says
// so at detection): its member 1 of g0 is suspended then and aborted at the
// grace; the others' map without it comes a grace after detection, then
// node 2 takes number 1.
const std::map<std::string, std::string> kClean = {
    {"faults.log", R"(100.000 vorcmd-start node=0
100.010 vorcmd-start node=1
100.020 vorcmd-start node=2
100.400 vorcmd-ready node=0 pid=900
100.410 vorcmd-ready node=1 pid=901
100.420 vorcmd-ready node=2 pid=902
105.000 cut node=0
110.000 heal
113.000 member-kill node=2 pid=30
121.000 dump
121.000 end-alive node=1 pid=20
122.000 vorcmd-term node=0 pid=900
122.000 vorcmd-term node=1 pid=901
122.000 vorcmd-term node=2 pid=902
122.100 vorcmd-exit node=0 pid=900 status=0 lost-corosync=0
122.100 vorcmd-exit node=1 pid=901 status=0 lost-corosync=0
122.100 vorcmd-exit node=2 pid=902 status=0 lost-corosync=0
)"},
    {"member-0-10.log", R"(100.900 member-start node=0 pid=10 seed=1
101.000 join-start node=0 pid=10 group=g0 number=1
101.010 join-ok node=0 pid=10 group=g0 number=1 map=1
101.520 event node=0 pid=10 group=g0 number=1 kind=reconfiguration map=1,2
107.200 event node=0 pid=10 group=g0 number=1 kind=suspend map=1,2
109.200 event node=0 pid=10 group=g0 number=1 kind=abort map=1,2
109.200 exit node=0 pid=10 why=abort
)"},
    {"member-1-20.log", R"(101.400 member-start node=1 pid=20 seed=2
101.500 join-start node=1 pid=20 group=g0 number=2
101.510 join-ok node=1 pid=20 group=g0 number=2 map=1,2
109.300 event node=1 pid=20 group=g0 number=2 kind=reconfiguration map=2
111.020 event node=1 pid=20 group=g0 number=2 kind=reconfiguration map=1,2
112.020 event node=1 pid=20 group=g0 number=2 kind=reconfiguration map=2
115.000 quiet node=1 pid=20 group=g0 number=2 holding=1
121.500 exit node=1 pid=20 why=signal
)"},
    {"member-2-30.log", R"(110.900 member-start node=2 pid=30 seed=3
111.000 join-start node=2 pid=30 group=g0 number=1
111.010 join-ok node=2 pid=30 group=g0 number=1 map=1,2
112.000 leave-start node=2 pid=30 group=g0 number=1
112.010 leave-ok node=2 pid=30 group=g0 number=1
)"},
    {"corosync-0.log", R"(100.000 ring id=1.4 count=3 members=1,2,3
100.000 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.4
107.200 ring id=1.8 count=1 members=1
107.200 quorum quorate=0 votes=1 expected=3 quorum=2 ring=1.8
110.800 ring id=1.c count=3 members=1,2,3
110.800 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.c
)"},
    {"corosync-1.log", R"(100.000 ring id=1.4 count=3 members=1,2,3
100.000 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.4
107.190 ring id=2.8 count=2 members=2,3
107.190 quorum quorate=1 votes=2 expected=3 quorum=2 ring=2.8
110.800 ring id=1.c count=3 members=1,2,3
110.800 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.c
)"},
    {"corosync-2.log", R"(100.000 ring id=1.4 count=3 members=1,2,3
100.000 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.4
107.190 ring id=2.8 count=2 members=2,3
107.190 quorum quorate=1 votes=2 expected=3 quorum=2 ring=2.8
110.800 ring id=1.c count=3 members=1,2,3
110.800 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.c
)"},
    {"probe-1-40.log", R"(100.500 probe-start node=1 pid=40 rundir=r
118.600 exit node=1 pid=40 why=signal
)"},
    {"dump-0.txt", "state g0:2@1\ninvariants hold\nmember g0 2 1 20\n"},
    {"dump-1.txt", "state g0:2@1\ninvariants hold\nmember g0 2 1 20\n"},
    {"dump-2.txt", "state g0:2@1\ninvariants hold\nmember g0 2 1 20\n"},
};

// A change to the clean history: FIND replaced by TEXT in FILE, or TEXT
// added to it when FIND is empty.
struct Edit {
    // An empty find is the mark for appending. An edit that removes a line puts the line with its
    // newline in find and leaves text empty.
    std::string file, find, text;
};

// Sets only the cluster's size and the quorum device's hold; every other setting keeps the value
// Settings gives it. The time stamps in kClean are laid out for the timings named above it, with
// detection at 107.2 and the grace over at 109.2 after the cut at 105, so different timings would
// need a different history.
nemesis::Settings ThreeNodes(double hold = 0)
{
    nemesis::Settings s;
    // Must match the node numbers 0 to 2 in the file names and log lines of kClean.
    s.nodes = 3;
    s.hold = hold;
    return s;
}

// Applies the edits in order to a copy of the clean files, parses every file into one history and
// returns what the checker finds there. A caller that needs the history afterwards, as Timeline
// does, passes an empty one in h; otherwise a local one is used and dropped. Since the function
// returns a value it can use only the EXPECT macros, as ASSERT needs a void function, so a bad
// edit or a file that does not parse marks the test failed and the run goes on.
std::vector<nemesis::Violation> CheckEdited(const std::vector<Edit> &edits,
                                            nemesis::History *h = nullptr, double hold = 0)
{
    // A copy, because kClean is constant and shared by all cases: no edit may show in the next
    // one.
    auto files = kClean;
    for (const Edit &e : edits) {
        // A name not yet in the map creates an empty file. That is how the cases add processes:
        // the first edit for member-2-50.log makes the file and the next two extend it.
        std::string &text = files[e.file];
        if (e.find.empty()) {
            // The line goes to the end of the file whatever its time. A fault stamped 112.000 thus
            // stands after the exits at 122.100, and the cases count on the times, not on the
            // position of lines.
            text += e.text + "\n";
            continue;
        }
        // Only the first match is replaced, so the text must be long enough to hit the right line.
        // "node=2 pid=902 status=0" fits just the exit line, while "node=2 pid=902" alone would
        // hit the ready line.
        size_t at = text.find(e.find);
        // An edit that matches nothing would leave the history clean, and a case that expects no
        // violation would then pass without testing its change.
        EXPECT_NE(at, std::string::npos) << e.file << " has no '" << e.find << "'";
        // The check above does not stop the function, and replace throws std::out_of_range when
        // given npos.
        if (at != std::string::npos)
            text.replace(at, e.find.size(), e.text);
    }
    nemesis::History local;
    // From here on h is never null. The local history lives until the return, which is long
    // enough, since the violations are returned by value.
    h = h ? h : &local;
    // The map yields the files in name order: corosync logs, dumps, faults.log, members, then
    // probes. Faults are thus added after the corosync logs and dumps they go with.
    for (const auto &[name, text] : files) {
        std::string why;
        EXPECT_TRUE(nemesis::AddFile(h, name, text, &why)) << why;
    }
    return nemesis::Check(*h, ThreeNodes(hold));
}

// Text for failure messages only, with each violation on a line of its own. An empty list gives
// "none", so a case whose expected violation was not found says so.
std::string Describe(const std::vector<nemesis::Violation> &vs)
{
    std::string s;
    for (const auto &v : vs)
        s += std::string("\n  ") + nemesis::PropertyName(v.property) + ": " + v.what;
    return s.empty() ? "none" : s;
}

// One history and the verdict it must get. Many cases come in pairs that differ in a single fact,
// so that one shows the violation and the other the circumstance that excuses it; a change to the
// checker that moves a bound should be tried against both.
struct Case {
    // Also becomes part of the test's name through the function at the end of the list, so it must
    // be unique and made of letters, digits and underscores.
    const char *name;
    std::vector<Edit> edits;
    // A set of properties, not of violations: how often a property is broken is left open.
    std::set<Property> expected;  // empty: the history is sound
    double hold = 0;              // a quorum device's hold, seconds
};

// A join on node 2 that takes 7.7 s, from 113.000 to 120.700, too long without a device and within
// the bound with a hold of 3 s. The process has no exit line, but faults.log does not list it as
// alive at the end either, so the dumps need not show it. Cases with nothing else to change build
// their edits from the array's begin and end; those with more edits name its three elements, since
// a braced list cannot take in a whole array.
const Edit kSlowJoin[] = {
    {"member-2-50.log", "", "112.900 member-start node=2 pid=50 seed=5"},
    {"member-2-50.log", "", "113.000 join-start node=2 pid=50 group=g1 number=0"},
    {"member-2-50.log", "", "120.700 join-ok node=2 pid=50 group=g1 number=0 map=0"},
};
// Member 1 of g0 finished leaving at 112.010, and this map still shows it at 117.500, which is
// 5.49 s later. Detection, grace and slack add up to only 5.2 s. The text searched for is repeated
// at the end of the replacement, so the quiet line survives; without it the case would also break
// the final state, as live_process_never_quiet does.
const Edit kLateGhost = {"member-1-20.log", "115.000 quiet",
                         "117.500 event node=1 pid=20 group=g0 number=2 kind=reconfiguration map=1,2\n115.000 quiet"};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Needs no state of its own, as every case builds its history afresh from kClean; the base class
// hands out the case through GetParam.
class Properties : public ::testing::TestWithParam<Case> {};

// Demands exactly the expected properties, so a case fails both when its violation is missed and
// when its change sets off another property as well. That is why edits which add a process or a
// fault must keep the rest of the history consistent.
TEST_P(Properties, FoundExactlyAsExpected)
{
    const Case &c = GetParam();
    const auto violations = CheckEdited(c.edits, nullptr, c.hold);
    std::set<Property> found;
    // Several violations of one property fall together here; the message below still lists each of
    // them.
    for (const auto &v : violations)
        found.insert(v.property);
    EXPECT_EQ(found, c.expected) << Describe(violations);
}

// The first cases break the properties one by one. For the final state, only pid 20 is alive at
// the end, so each dump must list it and nobody else, and all states must agree. For a double
// hold, the clean run aborts pid 10 at 109.200, before node 2 is granted number 1 at 111.010;
// without the suspend and abort the two overlap. With node 0's daemon killed, pid 10 reads its
// error only at 111.500, an overlap of 0.49 s. For exits, status 137 is accepted after a
// vorcmd-kill, and 139 after a vorcmd-term is not.
INSTANTIATE_TEST_SUITE_P(
    Histories, Properties,
    ::testing::Values(
        Case{"clean", {}, {}},
        // Every property broken.
        Case{"member_missing_from_a_dump", {{"dump-2.txt", "member g0 2 1 20\n", ""}}, {Property::kFinalState}},
        Case{"left_member_still_in_every_state",
             {{"dump-0.txt", "", "member g0 1 2 30"}, {"dump-1.txt", "", "member g0 1 2 30"},
              {"dump-2.txt", "", "member g0 1 2 30"}},
             {Property::kFinalState}},
        Case{"states_differ", {{"dump-1.txt", "state g0:2@1", "state g0:1@2"}}, {Property::kFinalState}},
        Case{"live_process_never_quiet", {{"member-1-20.log", "115.000 quiet node=1 pid=20 group=g0 number=2 holding=1\n", ""}},
             {Property::kFinalState}},
        Case{"left_member_in_a_map_beyond_the_bound", {kLateGhost}, {Property::kGhost}},
        // A quorum device's hold delays the takeover, and the bounds with it.
        Case{"left_member_in_a_map_within_a_devices_hold", {kLateGhost}, {}, 3.0},
        Case{"slow_join_within_a_devices_hold", {std::begin(kSlowJoin), std::end(kSlowJoin)}, {}, 3.0},
        Case{"cut_member_never_suspended_while_its_number_is_taken",
             {{"member-0-10.log", "107.200 event node=0 pid=10 group=g0 number=1 kind=suspend map=1,2\n", ""},
              {"member-0-10.log", "109.200 event node=0 pid=10 group=g0 number=1 kind=abort map=1,2\n", ""},
              {"member-0-10.log", "109.200 exit node=0 pid=10 why=abort\n", ""}},
             {Property::kDoubleHold}},
        // A member acts on its map until it reads that it may not: its
        // daemon's death, until the RPC error.
        Case{"member_of_a_dead_daemon_holds_its_number_until_it_reads_the_error",
             {{"member-0-10.log", "107.200 event node=0 pid=10 group=g0 number=1 kind=suspend map=1,2\n", ""},
              {"member-0-10.log", "109.200 event node=0 pid=10 group=g0 number=1 kind=abort map=1,2\n", ""},
              {"member-0-10.log", "109.200 exit node=0 pid=10 why=abort\n",
               "111.500 rpc-error node=0 pid=10 group=g0 number=1\n111.600 exit node=0 pid=10 why=rpc\n"},
              {"faults.log", "105.000 cut node=0", "105.000 cut node=0\n106.000 vorcmd-kill node=0 pid=900"},
              {"faults.log", "122.100 vorcmd-exit node=0 pid=900 status=0", "106.010 vorcmd-exit node=0 pid=900 status=137"}},
             {Property::kDoubleHold}},
        Case{"join_on_a_quorate_side_too_slow", {std::begin(kSlowJoin), std::end(kSlowJoin)}, {Property::kJoin}},
        Case{"join_granted_on_the_cut_node",
             {{"member-0-60.log", "", "108.400 member-start node=0 pid=60 seed=6"},
              {"member-0-60.log", "", "108.500 join-start node=0 pid=60 group=g1 number=1"},
              {"member-0-60.log", "", "108.510 join-ok node=0 pid=60 group=g1 number=1 map=1"},
              {"member-0-60.log", "", "108.900 exit node=0 pid=60 why=signal"}},
             {Property::kJoin}},
        Case{"join_granted_while_its_corosync_is_stopped",
             {{"faults.log", "", "112.000 corosync-stop node=1"},
              {"faults.log", "", "115.500 corosync-cont node=1"},
              {"member-1-70.log", "", "115.000 member-start node=1 pid=70 seed=7"},
              {"member-1-70.log", "", "115.100 join-start node=1 pid=70 group=g1 number=1"},
              {"member-1-70.log", "", "115.110 join-ok node=1 pid=70 group=g1 number=1 map=1"},
              {"member-1-70.log", "", "115.300 exit node=1 pid=70 why=signal"}},
             {Property::kJoin}},
        Case{"join_refused_for_want_of_quorum_on_a_quorate_side",
             {{"member-2-30.log", "111.010 join-ok node=2 pid=30 group=g0 number=1 map=1,2",
               "111.010 join-refused node=2 pid=30 group=g0 number=1 status=-11"}},
             {Property::kJoin}},
        Case{"join_refused_while_a_daemon_of_the_view_is_stopped",
             {{"member-2-30.log", "111.010 join-ok node=2 pid=30 group=g0 number=1 map=1,2",
               "111.010 join-refused node=2 pid=30 group=g0 number=1 status=-11"},
              {"faults.log", "", "110.500 vorcmd-stop node=1 pid=901"},
              {"faults.log", "", "112.000 vorcmd-cont node=1 pid=901"}},
             {}},
        Case{"request_stalled_while_its_daemon_ran",
             {{"probe-1-40.log", "", "112.000 slow node=1 pid=40 call=nodes dur=6.000"}}, {Property::kStall}},
        Case{"request_pending_when_the_probe_was_stopped",
             {{"probe-1-40.log", "118.600 exit node=1 pid=40 why=signal",
               "118.600 exit node=1 pid=40 why=signal pending=status since=112.000"}},
             {Property::kStall}},
        Case{"daemon_start_never_answered",
             {{"faults.log", "100.420 vorcmd-ready node=2 pid=902", "108.500 vorcmd-ready node=2 pid=902"}},
             {Property::kStall}},
        Case{"daemon_crashed", {{"faults.log", "node=2 pid=902 status=0", "node=2 pid=902 status=139"}},
             {Property::kExit}},
        Case{"daemon_exit_nothing_caused", {{"faults.log", "", "115.000 vorcmd-exit node=0 pid=900 status=1 lost-corosync=1"}},
             {Property::kExit}},
        Case{"daemon_ends_with_its_corosync_silently",
             {{"faults.log", "122.000 vorcmd-term node=2", "122.000 corosync-kill node=2"},
              {"faults.log", "node=2 pid=902 status=0 lost-corosync=0", "node=2 pid=902 status=1 lost-corosync=0"}},
             {Property::kExit}},
        // What a correct cluster may show.
        Case{"stall_while_the_nodes_daemon_was_stopped",
             {{"probe-1-40.log", "", "112.000 slow node=1 pid=40 call=nodes dur=6.000"},
              {"faults.log", "", "111.500 vorcmd-stop node=1 pid=901"},
              {"faults.log", "", "118.100 vorcmd-cont node=1 pid=901"}},
             {}},
        Case{"request_stalled_by_a_ring_whose_quorum_came_late",
             {{"probe-1-40.log", "", "112.000 slow node=1 pid=40 call=nodes dur=6.000"},
              {"corosync-1.log", "", "111.800 ring id=1.10 count=3 members=1,2,3\n"
                                     "117.500 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.10"}},
             {}},
        Case{"request_held_by_a_paused_daemon_after_a_ring_whose_quorum_came_late",
             {{"probe-1-40.log", "", "112.000 slow node=1 pid=40 call=nodes dur=5.000"},
              {"corosync-1.log", "", "111.800 ring id=1.10 count=3 members=1,2,3\n"
                                     "114.000 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.10"},
              {"faults.log", "", "113.000 vorcmd-stop node=2 pid=902"},
              {"faults.log", "", "117.500 vorcmd-cont node=2 pid=902"}},
             {}},
        Case{"request_stalled_past_a_ring_whose_quorum_came_at_once",
             {{"probe-1-40.log", "", "112.000 slow node=1 pid=40 call=nodes dur=6.000"},
              {"corosync-1.log", "", "111.800 ring id=1.10 count=3 members=1,2,3\n"
                                     "111.810 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.10"}},
             {Property::kStall}},
        Case{"join_slowed_by_a_ring_change_and_a_paused_daemon",
             {std::begin(kSlowJoin)[0], std::begin(kSlowJoin)[1], std::begin(kSlowJoin)[2],
              {"faults.log", "", "112.500 corosync-stop node=0"},
              {"faults.log", "", "114.000 vorcmd-stop node=1 pid=901"},
              {"faults.log", "", "116.000 vorcmd-cont node=1 pid=901"}},
             {}},
        Case{"join_slowed_by_a_ring_change_alone_too_long",
             {std::begin(kSlowJoin)[0], std::begin(kSlowJoin)[1], std::begin(kSlowJoin)[2],
              {"faults.log", "", "112.500 corosync-stop node=0"}},
             {Property::kJoin}},
        Case{"join_slowed_by_a_ring_its_corosync_formed_late",
             {std::begin(kSlowJoin)[0], std::begin(kSlowJoin)[1], std::begin(kSlowJoin)[2],
              {"faults.log", "", "112.400 cut node=1\n112.500 heal"},
              {"corosync-2.log", "", "117.700 ring id=1.10 count=3 members=1,2,3\n"
                                     "117.700 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.10"}},
             {}},
        Case{"join_slow_though_its_corosync_formed_the_ring_in_time",
             {std::begin(kSlowJoin)[0], std::begin(kSlowJoin)[1], std::begin(kSlowJoin)[2],
              {"faults.log", "", "112.500 cut node=1\n112.600 heal"},
              {"corosync-2.log", "", "113.900 ring id=1.10 count=3 members=1,2,3\n"
                                     "113.900 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.10"}},
             {Property::kJoin}},
        // Until votequorum tells a ring's quorum (with a device it waits for
        // the device's vote), a refusal for want of it is no fault.
        Case{"refusal_in_a_ring_whose_quorum_is_not_told_yet",
             {{"corosync-1.log", "", "112.000 ring id=1.10 count=3 members=1,2,3\n"
                                     "114.000 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.10"},
              {"member-1-80.log", "", "112.900 member-start node=1 pid=80 seed=8"},
              {"member-1-80.log", "", "113.000 join-start node=1 pid=80 group=g1 number=1"},
              {"member-1-80.log", "", "113.010 join-refused node=1 pid=80 group=g1 number=1 status=-11 why=no_quorum"},
              {"member-1-80.log", "", "113.100 exit node=1 pid=80 why=signal"}},
             {}},
        Case{"refusal_in_a_ring_whose_quorum_was_told",
             {{"corosync-1.log", "", "112.000 ring id=1.10 count=3 members=1,2,3\n"
                                     "112.000 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.10"},
              {"member-1-80.log", "", "112.900 member-start node=1 pid=80 seed=8"},
              {"member-1-80.log", "", "113.000 join-start node=1 pid=80 group=g1 number=1"},
              {"member-1-80.log", "", "113.010 join-refused node=1 pid=80 group=g1 number=1 status=-11 why=no_quorum"},
              {"member-1-80.log", "", "113.100 exit node=1 pid=80 why=signal"}},
             {Property::kJoin}},
        Case{"join_slow_past_a_heal_with_nothing_cut",
             {std::begin(kSlowJoin)[0], std::begin(kSlowJoin)[1], std::begin(kSlowJoin)[2],
              {"faults.log", "", "112.500 heal"},
              {"corosync-2.log", "", "117.700 ring id=1.10 count=3 members=1,2,3\n"
                                     "117.700 quorum quorate=1 votes=3 expected=3 quorum=2 ring=1.10"}},
             {Property::kJoin}},
        Case{"late_map_read_by_a_member_whose_daemon_was_stopped",
             {kLateGhost,
              {"faults.log", "", "112.500 vorcmd-stop node=1 pid=901"},
              {"faults.log", "", "117.400 vorcmd-cont node=1 pid=901"}},
             {}},
        Case{"pid_of_a_killed_member_taken_by_a_new_one",
             {{"member-2-30-9.log", "", "114.000 member-start node=2 pid=30 seed=9"},
              {"member-2-30-9.log", "", "114.100 join-start node=2 pid=30 group=g1 number=3"},
              {"member-2-30-9.log", "", "114.110 join-ok node=2 pid=30 group=g1 number=3 map=3"},
              {"member-2-30-9.log", "", "115.000 quiet node=2 pid=30 group=g1 number=3 holding=1"},
              {"faults.log", "121.000 end-alive node=1 pid=20", "121.000 end-alive node=1 pid=20\n121.000 end-alive node=2 pid=30"},
              {"dump-0.txt", "", "member g1 3 2 30"},
              {"dump-1.txt", "", "member g1 3 2 30"},
              {"dump-2.txt", "", "member g1 3 2 30"}},
             {}},
        Case{"kill_and_corosync_death_end_daemons_as_expected",
             {{"faults.log", "122.000 vorcmd-term node=1", "122.000 vorcmd-kill node=1"},
              {"faults.log", "node=1 pid=901 status=0", "node=1 pid=901 status=137"},
              {"faults.log", "122.000 vorcmd-term node=2", "122.000 corosync-kill node=2"},
              {"faults.log", "node=2 pid=902 status=0 lost-corosync=0", "node=2 pid=902 status=1 lost-corosync=1"}},
             {}}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// Uses the double hold of the case with the cut member: pid 10 on node 0 never learns that it lost
// number 1, and pid 30 on node 2 is granted it at 111.010. The timeline of that violation has to
// show both holders and the fault behind it, and leave out members that have no part in it.
TEST(Timeline, ShowsTheHoldersAndTheFaults)
{
    nemesis::History h;
    // Passes h so that the history outlives the check; Timeline needs it along with the violation
    // to find the lines around it.
    const auto violations =
        CheckEdited({{"member-0-10.log", "107.200 event node=0 pid=10 group=g0 number=1 kind=suspend map=1,2\n", ""},
                     {"member-0-10.log", "109.200 event node=0 pid=10 group=g0 number=1 kind=abort map=1,2\n", ""},
                     {"member-0-10.log", "109.200 exit node=0 pid=10 why=abort\n", ""}},
                    &h);
    // An ASSERT, because the next line takes the first element, which an empty result would not
    // have.
    ASSERT_EQ(violations.size(), 1u) << Describe(violations);
    const std::string t = nemesis::Timeline(h, violations[0]);
    EXPECT_NE(t.find("join-ok node=2 pid=30 group=g0 number=1"), std::string::npos) << t;
    EXPECT_NE(t.find("join-ok node=0 pid=10 group=g0 number=1"), std::string::npos) << t;
    EXPECT_NE(t.find("cut node=0"), std::string::npos) << t;
    // Pid 20 belongs to the same group and has events in the same period, but under number 2, so
    // the timeline must select by number and not just by group.
    EXPECT_EQ(t.find("pid=20 group=g0 number=2"), std::string::npos) << t;
}

// Gives the parser one malformed file of each kind and expects a refusal. Only the first message
// is checked, for the file name and line number a reader needs to find the fault in a long log.
TEST(Parse, NamesTheBadLine)
{
    nemesis::History h;
    std::string why;
    EXPECT_FALSE(nemesis::AddFile(&h, "member-0-1.log", "1.0 join-start node=0\nnot-a-time x=1\n", &why));
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // test for a prefix; the wording after it is left free.
    EXPECT_EQ(why.rfind("member-0-1.log:2: ", 0), 0u) << why;
    // The word after the fault's name is not a key=value pair as in the clean log.
    EXPECT_FALSE(nemesis::AddFile(&h, "faults.log", "1.0 split groups\n", &why));
    // A member line in a dump carries four fields after the keyword, as in "member g0 2 1 20";
    // this one stops after two, and the second is no number.
    EXPECT_FALSE(nemesis::AddFile(&h, "dump-1.txt", "member g0 x\n", &why));
}

}  // namespace
