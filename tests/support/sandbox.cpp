#include "sandbox.h"
// placeholder until the sandbox lands
Sandbox::Sandbox() {}
Sandbox::~Sandbox() {}
std::string Sandbox::unavailable_reason() { return "not built yet"; }
std::string Sandbox::path(const std::string &inside) const { return root_ + inside; }
void Sandbox::write_file(const std::string &, const std::string &, mode_t) {}
void Sandbox::write_script(const std::string &, const std::string &) {}
void Sandbox::write_inittab(const std::string &) {}
std::string Sandbox::read_file(const std::string &) const { return ""; }
bool Sandbox::exists(const std::string &) const { return false; }
void Sandbox::remove_file(const std::string &) {}
bool Sandbox::boot(const std::vector<std::string> &, const std::vector<std::string> &) { return false; }
bool Sandbox::running() const { return false; }
pid_t Sandbox::host_pid_of(pid_t) const { return -1; }
void Sandbox::signal(int) const {}
std::string Sandbox::console() const { return ""; }
size_t Sandbox::console_size() const { return 0; }
bool Sandbox::wait_console(const std::string &, int, size_t) const { return false; }
int Sandbox::console_count(const std::string &) const { return 0; }
void Sandbox::type(const std::string &) const {}
std::vector<syslog_message> Sandbox::syslog() const { return {}; }
bool Sandbox::wait_syslog(const std::string &, int) const { return false; }
run_result Sandbox::run(const std::vector<std::string> &, int) const { return {}; }
bool Sandbox::wait_until(const std::function<bool()> &, int) { return false; }
void Sandbox::start_readers() {}
void Sandbox::stop() {}
