#pragma once
// Test support: a fake voice service on <temporary dir>/vodi_zozed/rpc.sock for each test, and a
// runtime to drive the coroutines that call it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fake_voice_service/fake_voice_service.hpp"
#include "vavodez_evur/runtime.hpp"
#include "zuvo_test/temp_dir.hpp"

class VoiceServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ / "vodi_zozed" / "rpc.sock";
    fake_.start(socket_);
  }
  void TearDown() override { fake_.stop(); }

  zuvo_test::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path;
  std::filesystem::path socket_;
  fake_voice_service::FakeVoiceService fake_;
  vavodez_evur::rt::Runtime runtime_{2};
};
