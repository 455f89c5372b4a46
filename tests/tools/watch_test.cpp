// Watch mode as an author meets it: exemusic runs in a tmux pane, plays to
// SDL's disk driver, and the song text is saved over while it plays.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/temp_folder.h"
#include "tests/tools/two_channels.h"

namespace exm {
namespace {

class WatchTest : public ::testing::Test, protected test::TempFolder {
 protected:
  void SetUp() override {
    if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    session_ = "exm_watch_" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (!session_.empty()) System("tmux kill-session -t " + session_ + " 2>/dev/null");
  }

  int System(const std::string& command) const {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Saves as editors that write a new file and rename it over the old one do.
  void SaveByRename(const std::string& name, const std::string& text) const {
    std::ofstream(Path(".new"), std::ios::binary) << text;
    std::rename(Path(".new").c_str(), Path(name).c_str());
  }
  // Saves in place, as editors that rewrite the file do.
  void SaveInPlace(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }

  std::string Pane() const {
    System("tmux capture-pane -p -J -S -200 -t " + session_ + " > " + Path("pane.txt"));
    return Load("pane.txt");
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Waits up to 30 s until the pane shows `part` at least `times` times.
  bool WaitFor(const std::string& part, size_t times = 1) const {
    for (int waited = 0; waited < 30000; waited += 100) {
      if (Count(Pane(), part) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The first quarter second of the range as `render` writes it: what the
  // render has ready when playback starts, however busy the machine is.
  std::string Rendered(const std::string& song) const {
    const std::string command = "cd " + Dir() + " && " + EXEMUSIC_BINARY + " render " + song +
                                " --from 0.5 --to 0.75 -o want.wav";
    if (System(command) != 0) return "";
    return Load("want.wav").substr(44);
  }

  std::string session_;
};

TEST_F(WatchTest, SavesReplayFromTheStartOfTheRangeAndErrorsKeepTheLastGoodSong) {
  const std::string first = test::kTwoChannels;
  std::string second = first;
  second.replace(second.find("ChannelRoot(ChannelInstruments(m1), 0.5)"), 40,
                 "ChannelRoot(ChannelInstruments(m1), 0.25)");
  SaveInPlace("two.exms", first);
  const std::string first_sound = Rendered("two.exms");
  SaveInPlace("second.exms", second);
  const std::string second_sound = Rendered("second.exms");
  ASSERT_EQ(first_sound.size(), 11025u * 8);
  ASSERT_FALSE(first_sound == second_sound);

  const std::string command =
      std::string("cd ") + Dir() + " && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=played.raw " +
      EXEMUSIC_BINARY +
      " play two.exms --watch --from 0.5 --to 1.5 -o last.wav 2>&1; echo EXIT=$?;"
      " stty -a; sleep 60";
  ASSERT_EQ(System("tmux new-session -d -x 200 -y 50 -s " + session_ + " '" + command + "'"), 0);
  ASSERT_TRUE(WaitFor("end of the range")) << Pane();
  EXPECT_NE(Pane().find("watching two.exms\n"), std::string::npos) << Pane();
  // The device may play silence before the range; the range follows whole.
  EXPECT_NE(Load("played.raw").find(first_sound), std::string::npos);

  // A save by rename: the new song from --from. Broken at once, while that
  // take plays: the error as compile prints it, and the take plays to its end.
  std::string broken = second + "play 0 nothing at 0\n";
  SaveInPlace("broken.exms", broken);
  System("cd " + Dir() + " && " + EXEMUSIC_BINARY +
         " compile broken.exms -o broken.exm 2> compile_error.txt");
  std::string error = Load("compile_error.txt");
  ASSERT_EQ(error.rfind("broken.exms:", 0), 0u) << error;
  error.replace(0, std::string("broken.exms").size(), "two.exms");

  SaveByRename("two.exms", second);
  ASSERT_TRUE(WaitFor("playing again from 0:00.50, ")) << Pane();
  SaveInPlace("two.exms", broken);
  ASSERT_TRUE(WaitFor("two.exms has errors; still playing the last good version")) << Pane();
  EXPECT_NE(Pane().find(error), std::string::npos) << error << " in\n" << Pane();
  ASSERT_TRUE(WaitFor("end of the range", 2)) << Pane();
  EXPECT_EQ(Count(Pane(), "playing again from"), 1u) << Pane();
  EXPECT_NE(Load("played.raw").find(second_sound), std::string::npos) << "played to its end";
  EXPECT_EQ(Load("played.raw").find(first_sound), std::string::npos);

  // Fixed again: a new take; then q ends and the terminal is restored.
  SaveByRename("two.exms", first);
  ASSERT_TRUE(WaitFor("end of the range", 3)) << Pane();
  EXPECT_EQ(Count(Pane(), "playing again from"), 2u) << Pane();
  EXPECT_NE(Load("played.raw").find(first_sound), std::string::npos);
  System("tmux send-keys -t " + session_ + " q");
  ASSERT_TRUE(WaitFor("EXIT=")) << Pane();
  const std::string pane = Pane();
  EXPECT_NE(pane.find("EXIT=0"), std::string::npos) << pane;
  EXPECT_NE(pane.find(" icanon "), std::string::npos) << pane;
  EXPECT_NE(pane.find(" echo "), std::string::npos) << pane;
  // -o: the range of the version that played last.
  ASSERT_EQ(System("cd " + Dir() + " && " + EXEMUSIC_BINARY +
                   " render two.exms --from 0.5 --to 1.5 -o whole.wav"),
            0);
  EXPECT_EQ(Load("last.wav").size(), 44 + 44100u * 8);
  EXPECT_TRUE(Load("last.wav") == Load("whole.wav"));
}

}  // namespace
}  // namespace exm
