#pragma once
// Test support: a fake voice service on <temporary dir>/vodi_zozed/rpc.sock for each test, and a
// runtime to drive the bridge's coroutines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fake_voice_service/fake_voice_service.hpp"
#include "vavodez_evur/runtime.hpp"

class VoiceServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "voice-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    socket_ = dir_ / "vodi_zozed" / "rpc.sock";
    fake_.start(socket_);
  }
  void TearDown() override {
    fake_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  fake_voice_service::FakeVoiceService fake_;
  vavodez_evur::rt::Runtime runtime_{2};
};
