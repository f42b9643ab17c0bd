// The init scripts' runner, its pure parts: the header of a script, the order of a run, and what
// a level change stops and starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rc/lsb_header.h"
#include "rc/order.h"
#include "rc/plan.h"

namespace {

// The keyword is matched without regard to case, commas separate names as blanks do, and reading
// stops at the END line. The block mixes these forms on purpose, so one parse covers them all.
TEST(LsbHeader, ReadsEveryKeywordOfTheBlock) {
    const char text[] = "#!/bin/sh\n"
                        "# a comment before it\n"
                        "### BEGIN INIT INFO\n"
                        "# Provides:          nginx web\n"
                        "# Required-Start:    $local_fs $remote_fs $network\r\n"
                        "# required-stop:     $local_fs,$remote_fs\n"
                        "# Should-Start:      $named\n"
                        "# Should-Stop:\n"
                        "# X-Start-Before:    apache2\n"
                        "# X-Stop-After:      php-fpm\n"
                        "# Default-Start:     2 3 4 5\n"
                        "# Default-Stop:      0 1 6\n"
                        "# Short-Description: a web server\n"
                        "# Description:       serves pages: a line\n"
                        "#                    that goes on\n"
                        "#\tand on\n"
                        "# X-Interactive:     true\n"
                        "### END INIT INFO\n"
                        "# Provides: not-this\n";
    lsb_header h = parse_lsb_header(text);
    ASSERT_TRUE(h.present);
    // The exact comparison also shows that the Provides line after the END marker is left out:
    // "not-this" would otherwise be in the list or replace it.
    EXPECT_EQ(h.provides, (name_list{"nginx", "web"}));
    // This line of the text ends in "\r\n"; the carriage return must not stick to the last name,
    // or "$network" would match no facility.
    EXPECT_EQ(h.required_start, (name_list{"$local_fs", "$remote_fs", "$network"}));
    // Written in lower case and with a comma and no blank between the names, yet it gives two
    // entries.
    EXPECT_EQ(h.required_stop, (name_list{"$local_fs", "$remote_fs"}));
    EXPECT_EQ(h.should_start, (name_list{"$named"}));
    // A keyword with nothing after it gives an empty list, not a list holding an empty name.
    EXPECT_TRUE(h.should_stop.empty());
    EXPECT_EQ(h.start_before, (name_list{"apache2"}));
    EXPECT_EQ(h.stop_after, (name_list{"php-fpm"}));
    EXPECT_EQ(h.default_start, (name_list{"2", "3", "4", "5"}));
    EXPECT_EQ(h.default_stop, (name_list{"0", "1", "6"}));
}

// Both markers must be there, with nothing but comment lines between them; otherwise the script
// counts as having no header at all.
TEST(LsbHeader, AnIncompleteBlockIsNoHeader) {
    const char *texts[] = {
        "#!/bin/sh\necho no header\n",
        "### BEGIN INIT INFO\n# Provides: a\n",                             // never ends
        "### BEGIN INIT INFO\n# Provides: a\necho hi\n### END INIT INFO\n", // code inside
        "## BEGIN INIT INFO\n# Provides: a\n### END INIT INFO\n",           // not the marker
    };
    for (const char *t : texts) {
        lsb_header h = parse_lsb_header(t);
        EXPECT_FALSE(h.present) << t;
        // Three of these texts hold a good Provides line. What was read before the block proved
        // broken must not be left in the result, or half a header would take part in the ordering.
        EXPECT_TRUE(h.provides.empty()) << t;
    }
    // A block that names nothing is complete, but the script must still be found by others, so its
    // own name stands in for the Provides list.
    EXPECT_EQ(provided_names("hello", parse_lsb_header("### BEGIN INIT INFO\n### END INIT INFO\n")),
              (name_list{"hello"}));
}

// A script of a run: its name and header lines, "Keyword: values" each.
rc_script script(const std::string &name, const std::vector<std::string> &lines, bool header = true) {
    // With header false and no lines the text is empty, which gives a script whose header is not
    // present; the ordering treats such a script differently from one with an empty block.
    std::string text = header ? "### BEGIN INIT INFO\n" : "";
    for (const std::string &l : lines) text += "# " + l + "\n";
    if (header) text += "### END INIT INFO\n";
    return {name, parse_lsb_header(text)};
}

// Keeps the scripts next to their order, because the order speaks of them by index into this
// vector. The vector must not be sorted or changed once the order is made.
struct run {
    std::vector<rc_script> scripts;
    rc_order order;

    // Position in the run, not in the input. A name that is not in the order gives the length of
    // the sequence, one past the last place.
    size_t place(const std::string &name) const {
        for (size_t k = 0; k < order.sequence.size(); k++)
            if (scripts[order.sequence[k]].name == name) return k;
        return order.sequence.size();
    }
    // Index into scripts, the number that sequence and waits_for use. If two scripts had the same
    // name, the first would be taken.
    size_t id(const std::string &name) const {
        for (size_t i = 0; i < scripts.size(); i++)
            if (scripts[i].name == name) return i;
        return scripts.size();
    }
    // Looks only in the list of a itself and follows no chain. The script a must be part of the
    // run, since its id indexes waits_for unchecked; an unknown b merely gives false.
    bool waits(const std::string &a, const std::string &b) const {
        const std::vector<size_t> &w = order.waits_for[id(a)];
        return std::find(w.begin(), w.end(), id(b)) != w.end();
    }
    // Each report ends in a newline, so an empty string means that nothing was reported, and a
    // single comparison checks both the wording and the number of reports.
    std::string reports() const {
        std::string all;
        for (const std::string &r : order.reports) all += r + "\n";
        return all;
    }
};

run order_of(std::vector<rc_script> scripts, rc_action action, rc_context context = {}) {
    // The system's own facilities count as ready in every run, so a test passes in a context only
    // what its machine has beyond them.
    for (const std::string &f : system_facilities()) context.ready.insert(f);
    run r{std::move(scripts), {}};
    // Ordered from r.scripts after the move, so that the indexes belong to the vector the helpers
    // above search.
    r.order = order_scripts(r.scripts, action, context);
    EXPECT_EQ(r.order.sequence.size(), r.scripts.size()) << "every script is in the order once";
    return r;
}

// One run for every way a start can be tied to another script: a plain name, a facility, and
// X-Start-Before, which turns the tie round so that the named script does the waiting.
TEST(RcOrder, StartsAfterWhatTheyNeedByNameAndByFacility) {
    run r =
        order_of({script("hwclock.sh", {"Provides: hwclock.sh"}), script("kmod", {"Provides: kmod", "Required-Start:"}),
                  script("net-extra", {"Provides: net-extra", "X-Start-Before: $network networking"}),
                  script("procps", {"Provides: procps", "X-Start-Before: $network"}),
                  script("networking", {"Provides: networking ifupdown", "Required-Start: $local_fs kmod"}),
                  script("nginx", {"Provides: nginx", "Required-Start: $network $remote_fs $time",
                                   "Should-Start: $named absent"}),
                  script("logger", {"Provides: $syslog"}),
                  script("ssh", {"Provides: sshd", "Required-Start: $remote_fs $syslog"})},
                 rc_action::start);
    EXPECT_TRUE(r.waits("networking", "kmod"));
    EXPECT_TRUE(r.waits("nginx", "networking")); // $network by its maker's name
    EXPECT_TRUE(r.waits("nginx", "net-extra"));  // X-Start-Before $network joins it
    EXPECT_TRUE(r.waits("networking", "net-extra"));
    EXPECT_TRUE(r.waits("networking", "procps")); // before $network comes up: before its makers
    EXPECT_TRUE(r.waits("nginx", "procps"));
    EXPECT_FALSE(r.waits("procps", "net-extra")); // two that only go before it go beside each other
    EXPECT_FALSE(r.waits("net-extra", "procps"));
    EXPECT_TRUE(r.waits("nginx", "hwclock.sh")); // $time
    EXPECT_TRUE(r.waits("ssh", "logger"));       // Provides: $syslog
    EXPECT_FALSE(r.waits("kmod", "networking"));
    // The waits are only lists; these two lines check that the sequence obeys them.
    EXPECT_LT(r.place("kmod"), r.place("networking"));
    EXPECT_LT(r.place("networking"), r.place("nginx"));
    // A Should-Start that is not there only orders nothing; $named is there with the network.
    EXPECT_EQ(r.reports(), "");
}

TEST(RcOrder, MissingRequiredDependenciesAreNamedUnlessSomethingProvidesThem) {
    struct row {
        const char *needs;
        rc_context context;
        bool reported;
    } rows[] = {
        {"nothing-has-it", {}, true},
        {"$portmap", {}, true},                // no port mapper on the machine
        {"$syslog", {{"$syslog"}, {}}, false}, // the table's logger
        {"rpcbind", {{}, {"rpcbind"}}, false}, // on the machine, in another level
        {"$local_fs", {}, false},              // the system's own
        {"mountkernfs", {}, false},            // a step of rc.sysinit
    };
    for (const row &w : rows) {
        // Script a is a bystander that provides nothing b asks for. Missing or not, the need never
        // drops b from the run: order_of checks that both scripts are in the sequence.
        run r = order_of({script("a", {"Provides: a"}), script("b", {std::string("Required-Start: ") + w.needs})},
                         rc_action::start, w.context);
        if (w.reported)
            EXPECT_EQ(r.reports(),
                      std::string("b: start needs ") + w.needs + ", which nothing provides; it runs without it\n");
        else
            EXPECT_EQ(r.reports(), "") << w.needs;
    }
    // Should-Start never counts as missing.
    EXPECT_EQ(order_of({script("b", {"Should-Start: nothing-has-it"})}, rc_action::start).reports(), "");
}

TEST(RcOrder, AllComesAfterTheOthersAndScriptsWithoutHeaderLastInNameOrder) {
    run r = order_of({script("a-plain", {}, false), script("b", {"Required-Start: $all"}), script("c", {"Provides: c"}),
                      script("d", {"Provides: d", "Required-Start: c"}), script("e-plain", {}, false)},
                     rc_action::start);
    EXPECT_TRUE(r.waits("b", "c"));
    EXPECT_TRUE(r.waits("b", "d"));
    // $all covers only scripts with a header. Those without one wait for b, so if b waited for
    // them too, the two would form a cycle.
    EXPECT_FALSE(r.waits("b", "a-plain"));
    EXPECT_TRUE(r.waits("a-plain", "b"));
    EXPECT_TRUE(r.waits("e-plain", "a-plain")); // one after the other
    std::vector<std::string> names;
    for (size_t i : r.order.sequence) names.push_back(r.scripts[i].name);
    // The whole sequence is fixed here: d follows c by its Required-Start, b follows both by $all,
    // and the two plain scripts close the run by name, although a-plain came first in the input.
    EXPECT_EQ(names, (std::vector<std::string>{"c", "d", "b", "a-plain", "e-plain"}));
}

// For a stop the need is turned round: nginx has Required-Stop $network, so networking is the one
// that waits. X-Stop-After is not turned: sendsigs itself waits for the scripts it names.
TEST(RcOrder, StopsGoBeforeWhatTheyNeed) {
    run r = order_of({script("networking", {"Provides: networking", "Required-Stop: $local_fs"}),
                      script("nginx", {"Provides: nginx", "Required-Stop: $network $remote_fs"}),
                      script("php", {"Provides: php", "Should-Stop: nginx"}),
                      script("sendsigs", {"Provides: sendsigs", "X-Stop-After: nginx php"})},
                     rc_action::stop);
    EXPECT_TRUE(r.waits("networking", "nginx")); // nginx needs the network while it stops
    EXPECT_TRUE(r.waits("nginx", "php"));
    EXPECT_TRUE(r.waits("sendsigs", "nginx"));
    EXPECT_TRUE(r.waits("sendsigs", "php"));
    // Together the waits give php, then nginx, then networking, the reverse of how they would come
    // up.
    EXPECT_LT(r.place("php"), r.place("nginx"));
    EXPECT_LT(r.place("nginx"), r.place("networking"));
    EXPECT_EQ(r.reports(), "");
}

// Alpha waits for gamma, gamma for beta and beta for alpha. Dropping the one wait of alpha for
// gamma is enough: alpha, beta, gamma can then run in turn, and the other waits hold.
TEST(RcOrder, ACycleIsReportedAndBrokenAtItsFirstName) {
    std::vector<rc_script> scripts = {script("alpha", {"Provides: alpha", "Required-Start: gamma"}),
                                      script("beta", {"Provides: beta", "Required-Start: alpha"}),
                                      script("gamma", {"Provides: gamma", "Required-Start: beta"}),
                                      script("later", {"Provides: later", "Required-Start: gamma"}),
                                      script("self", {"Provides: self", "Required-Start: self"})};
    run r = order_of(scripts, rc_action::start);
    // The full text is compared, so it also shows that "self", which requires itself, is not
    // reported as a cycle, and that "later", which only hangs on the cycle, is not named in it.
    EXPECT_EQ(r.reports(), "dependency cycle alpha -> gamma -> beta -> alpha (each starts after the next); alpha "
                           "starts without waiting for gamma\n");
    EXPECT_FALSE(r.waits("alpha", "gamma"));
    EXPECT_TRUE(r.waits("gamma", "beta"));
    EXPECT_LT(r.place("alpha"), r.place("beta"));
    EXPECT_LT(r.place("gamma"), r.place("later"));
    // The same scripts in the same order give the same order again.
    run again = order_of(scripts, rc_action::start);
    // The helper takes its scripts by value, so the second run starts from the same untouched
    // vector.
    EXPECT_EQ(again.order.sequence, r.order.sequence);
}

// An entry that is not a link name is dropped silently, so a mistyped one in a table below would
// simply be absent from its level.
std::vector<rc_link> links(const std::vector<std::string> &entries) {
    std::vector<rc_link> out;
    for (const std::string &e : entries)
        if (std::optional<rc_link> l = parse_link_name(e)) out.push_back(*l);
    return out;
}

// A link is a capital S or K, two digits and a name that does not begin with a dot; a dot further
// on is fine, as in "S20hwclock.sh".
TEST(RcPlan, LinkNames) {
    struct row {
        const char *entry;
        char kind;
        const char *name; // nullptr: not a link of a script
    } rows[] = {
        {"S01nginx", 'S', "nginx"}, {"K01nginx", 'K', "nginx"}, {"S20hwclock.sh", 'S', "hwclock.sh"},
        {"README", 0, nullptr},     {"S1x", 0, nullptr},        {"Snnname", 0, nullptr},
        {"S01", 0, nullptr},        {"s01nginx", 0, nullptr},   {"S01.hidden", 0, nullptr},
    };
    for (const row &w : rows) {
        std::optional<rc_link> l = parse_link_name(w.entry);
        if (w.name == nullptr) {
            EXPECT_FALSE(l.has_value()) << w.entry;
            continue;
        }
        // Must end the test when it fails, because the next lines read through l.
        ASSERT_TRUE(l.has_value()) << w.entry;
        EXPECT_EQ(l->kind, w.kind);
        EXPECT_EQ(l->name, w.name);
    }
}

TEST(RcPlan, LevelChanges) {
    std::vector<rc_link> rc2 = links({"K01gone", "S01cron", "S01hello", "S01nginx", "S01two-only"});
    std::vector<rc_link> rc3 = links({"K01nginx", "K01never", "S01cron", "S01hello", "S01three"});
    std::vector<rc_link> rc1 = links({"K01cron", "K01hello", "K01nginx", "K01never", "S01single"});
    std::vector<rc_link> rc0 = links({"K01cron", "K01hello", "K01never", "S01ignored"});
    std::vector<rc_link> rcS = links({"K01odd", "S01kmod", "S01procps"});
    struct row {
        const char *what;
        char level, previous;
        // Vectors written straight into the table, as {} or links(...), are temporaries bound to
        // these references; brace initialisation of the array keeps them alive as long as rows.
        const std::vector<rc_link> &now, &before;
        // The scripts known to have been started. An S link in the previous level does not by
        // itself keep a script from being started; being in this set does.
        std::set<std::string> started;
        std::vector<std::string> stop, start;
    } rows[] = {
        {"boot", 'S', 'N', rcS, {}, {}, {}, {"kmod", "procps"}},
        {"the level after the boot", '2', 'S', rc2, {}, {"kmod"}, {}, {"cron", "hello", "nginx", "two-only"}},
        {"2 to 3", '3', '2', rc3, rc2, {"cron", "hello", "nginx"}, {"nginx"}, {"three"}},
        {"a K link of a script started by its package", '3', '2', rc3, rc2, {"cron", "hello"}, {"nginx"}, {"three"}},
        {"nothing started by the runner yet", '3', '2', rc3, rc2, {}, {"nginx"}, {"cron", "hello", "three"}},
        {"enabled in 2 after 2 began", '3', '2', links({"S01nginx"}), links({"S01nginx"}), {}, {}, {"nginx"}},
        {"started by hand in 2, where it is disabled",
         '3',
         '2',
         rc3,
         links({"K01gone", "S01cron", "S01hello", "K01nginx"}),
         {"cron", "hello", "nginx"},
         {"nginx"},
         {"three"}},
        {"3 to 2 starts what 3 had not", '2', '3', rc2, rc3, {"cron", "hello", "three"}, {}, {"nginx", "two-only"}},
        {"single user", '1', '2', rc1, rc2, {"cron", "hello", "nginx"}, {"cron", "hello", "nginx"}, {"single"}},
        {"halt stops every K link", '0', '2', rc0, rc2, {}, {"cron", "hello", "never"}, {}},
        {"reboot from single user", '6', '1', rc0, rc1, {}, {"cron", "hello", "never"}, {}},
    };
    for (const row &w : rows) {
        // For "2 to 3", nginx has a K link now and was started, so it stops; "never" has a K link
        // but no sign of having run, so it is left alone; cron and hello are in the started set,
        // so only "three" starts. Levels 0 and 6 stop every K link regardless.
        rc_plan p = plan_level(w.level, w.previous, w.now, w.before, w.started);
        EXPECT_EQ(p.stop, w.stop) << w.what;
        EXPECT_EQ(p.start, w.start) << w.what;
    }
    // K links whose stop hangs on whether the script runs: asked, then stopped when it does.
    rc_plan first = plan_level('3', '2', rc3, rc2, {"nginx"});
    // Nginx is already in the plan's stops, so only "never" is left in doubt.
    EXPECT_EQ(stops_to_ask('3', rc3, first), (std::vector<std::string>{"never"}));
    // The last argument names the scripts found running. The stops come out in name order,
    // although the K link of nginx stands first in rc3.
    EXPECT_EQ(plan_level('3', '2', rc3, rc2, {"nginx"}, {"never"}).stop, (std::vector<std::string>{"never", "nginx"}));
    // At level 0 the plan already stops every K link, so there is nothing left to ask.
    EXPECT_TRUE(stops_to_ask('0', rc0, plan_level('0', '2', rc0, rc2, {})).empty());
    // The boot level has a K link, "odd", but it is neither stopped nor asked about.
    EXPECT_TRUE(stops_to_ask('S', rcS, plan_level('S', 'N', rcS, {}, {})).empty());
}

} // namespace
