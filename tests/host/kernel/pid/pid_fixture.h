#pragma once
// The answer of capable() in the pid allocator's host tests.
extern bool pid_fixture_capable;
