// Several inputs driven as one: started in order, stopped in reverse order
// (each hands over what had arrived), counted together.
#pragma once

#include <vector>

#include "inputs/Input.h"

namespace lp::host {

class InputSet final : public Input {
 public:
  void Add(Input& input) { inputs.push_back(&input); }
  void Start(MessageQueue& queue) override {
    for (Input* input : inputs) input->Start(queue);
  }
  void Stop() override {
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) (*it)->Stop();
  }
  void Count(Stats& stats) const override {
    for (const Input* input : inputs) input->Count(stats);
  }

 private:
  std::vector<Input*> inputs;  // not owned
};

}  // namespace lp::host
