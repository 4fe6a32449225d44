// The simulator's script language and its command line: a scripted caller and answerer, the
// log written to a file, and malformed scripts refused with the line at fault.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "net_fixture.hpp"
#include "script.hpp"

extern char** environ;

using namespace modemsim;

TEST(ModemsimScript, StatementsFillTheConfig) {
    Config c;
    std::string err;
    ASSERT_TRUE(parse_script(R"(# a demo line
protocol ip232
speed 1200
model "1200"
caller wait "Choice" delay 500 send "1\r"
caller send "\x41" hangup
number 5551234 answer delay 3000
number 5551234 wait "did you call" send "Y"
number 5559999 busy
other silence delay 10
fault ignores-dtr
fault silent
factory c0d0
dial instant
lock-speed 57600
)",
                             c, err))
        << err;
    EXPECT_EQ(c.protocol, Protocol::ip232);
    EXPECT_EQ(c.caller_speed, 1200);
    EXPECT_EQ(c.model_reply, "1200");
    ASSERT_EQ(c.caller.size(), 2u);
    EXPECT_EQ(c.caller[0].wait_for, "Choice");
    EXPECT_EQ(c.caller[0].delay_ms, 500);
    EXPECT_EQ(c.caller[0].send, "1\r");
    EXPECT_EQ(c.caller[1].send, "A");
    EXPECT_TRUE(c.caller[1].hang_up);
    EXPECT_EQ(c.numbers["5551234"].delay_ms, 3000);
    ASSERT_EQ(c.numbers["5551234"].script.size(), 1u);
    EXPECT_EQ(c.numbers["5551234"].script[0].send, "Y");
    EXPECT_EQ(c.numbers["5559999"].outcome, Outcome::busy);
    EXPECT_EQ(c.other_numbers.outcome, Outcome::silence);
    EXPECT_EQ(c.other_numbers.delay_ms, 10);
    EXPECT_TRUE(c.faults.ignores_dtr && c.faults.silent);
    EXPECT_FALSE(c.faults.dcd_always_on || c.faults.no_ampersand);
    EXPECT_TRUE(c.factory_c0d0);
    EXPECT_TRUE(c.instant_dial);
    EXPECT_EQ(c.locked_speed, 57600);
    ASSERT_TRUE(parse_script("factory c1d2", c, err)) << err;
    EXPECT_FALSE(c.factory_c0d0);
}

TEST(ModemsimScript, MalformedLinesAreNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {"speed 12", "line 1: speed must be"},
        {"\n\ncaller send \"open", "line 3: unterminated text"},
        {"caller send", "needs a value"},
        {"caller jump", "unknown word \"jump\""},
        {"number 555 busy delay", "OUTCOME [delay MS]"},
        {"other maybe", "unknown outcome"},
        {"protocol x25", "unknown or incomplete"},
        {"caller send \"\\x\"", "hex digits"},
        {"caller delay 99999999999", "delay must be"},
        {"fault loud", "unknown fault \"loud\" (known: dcd-always-on"},
        {"lock-speed 460800", "line 1: lock-speed must be 300 to 230400"},
        {"factory c0d2", "unknown or incomplete"},
        {"dial later", "unknown or incomplete"},
    };
    for (const auto& [text, why] : cases) {
        Config c;
        std::string err;
        EXPECT_FALSE(parse_script(text, c, err)) << text;
        EXPECT_NE(err.find(why), std::string::npos) << text << " -> " << err;
    }
}

// Runs the real command with a script and plays the door's side through the kit.
TEST(ModemsimCommand, ScriptedCallerAndLogFile) {
    std::string dir = ::testing::TempDir();
    std::string script = dir + "/modemsim_cli.script", logfile = dir + "/modemsim_cli.log",
                errfile = dir + "/modemsim_cli.err";
    std::ofstream(script) << "caller wait \"Choice?\" delay 50 send \"1\"\nnumber 5551234 busy delay 100\n";
    int port = closed_port();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    const char* argv[] = {MODEMSIM_BIN, "--listen", listen.c_str(), "--script", script.c_str(),
                          "--log", logfile.c_str(), "--once", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, MODEMSIM_BIN, &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    {
        // Wait for it to listen.
        std::unique_ptr<KitLine> line;
        kit::ms_t deadline = kit::now_ms() + 5000;
        while (true) {
            line = std::make_unique<KitLine>("rfc2217://" + listen);
            if (line->rc == 0 || kit::now_ms() > deadline) break;
            line.reset();
            kit::sleep_ms(50);
        }
        ASSERT_EQ(line->rc, 0) << open_error_a1(1);
        line->send("Choice? ");
        EXPECT_TRUE(line->read_until("1", 3000));
    }
    int status = 0;
    kit::ms_t deadline = kit::now_ms() + 5000;
    pid_t w = 0;
    while ((w = waitpid(pid, &status, WNOHANG)) == 0 && kit::now_ms() < deadline) kit::sleep_ms(20);
    if (w == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        FAIL() << "modemsim did not end after the client left (--once)";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::stringstream log;
    log << std::ifstream(logfile).rdbuf();
    EXPECT_NE(log.str().find("to-far-end "), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("from-far-end 1"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("disconnect"), std::string::npos) << log.str();
}
