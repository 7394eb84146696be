// Sub-commands of torva. Each takes the arguments after its name and returns the exit code:
// 0 success, 1 a negative answer (such as incomplete content), 2 bad usage or unreadable input.
#pragma once

#include <string>
#include <vector>

int Command_Info(const std::vector<std::string>& args);
int Command_Verify(const std::vector<std::string>& args);
int Command_Get(const std::vector<std::string>& args);
int Command_Make(const std::vector<std::string>& args);
int Command_Seed(const std::vector<std::string>& args);
int Command_Ffs(const std::vector<std::string>& args);
