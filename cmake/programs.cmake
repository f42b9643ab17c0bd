# What each program of the system is made of, and the rules every build follows. Included by the
# main build and by the fuzz project (which builds an instrumented copy of the same sources).
# Every source is named here: a file joins a program only when it is listed, never by lying in
# its folder. INIT_TOP is the top of the source tree.

# Process 1 (and its client mode) as one library; src/entry/main.cpp is the executable's own.
set(INIT_CORE_SOURCES
  src/accounting/fields.cpp
  src/accounting/level_record.cpp
  src/accounting/queue_text.cpp
  src/accounting/record.cpp
  src/accounting/record_file.cpp
  src/accounting/record_queue.cpp
  src/accounting/utmp_entry.cpp
  src/accounting/utmp_places.cpp
  src/accounting/wtmp_entry.cpp
  src/console/clock.cpp
  src/console/console.cpp
  src/console/container.cpp
  src/console/paths.cpp
  src/console/paths_commands.cpp
  src/console/proc_stat.cpp
  src/console/text_copy.cpp
  src/control/client.cpp
  src/control/client_args.cpp
  src/control/ctl_codec.cpp
  src/control/fifo_server.cpp
  src/control/initctl_send.cpp
  src/control/loop_wait.cpp
  src/entry/container_checks.cpp
  src/entry/container_end.cpp
  src/entry/emergency_shell.cpp
  src/entry/handlers.cpp
  src/entry/main_loop.cpp
  src/entry/runtime_reset.cpp
  src/entry/mode.cpp
  src/entry/selinux_policy.cpp
  src/events/boot_state.cpp
  src/events/runlevel_request.cpp
  src/events/signals.cpp
  src/handover/re_exec.cpp
  src/handover/state_pipe.cpp
  src/handover/state_read.cpp
  src/handover/state_stream.cpp
  src/handover/state_write.cpp
  src/log/alloc.cpp
  src/log/crash.cpp
  src/log/kmsg.cpp
  src/log/log_event.cpp
  src/log/log_frame.cpp
  src/log/message_text.cpp
  src/log/panic_report.cpp
  src/log/sleep.cpp
  src/log/syslog_queue.cpp
  src/log/wait.cpp
  src/supervise/arg_vector.cpp
  src/supervise/child.cpp
  src/supervise/child_env.cpp
  src/supervise/launch.cpp
  src/supervise/reap.cpp
  src/supervise/start.cpp
  src/supervise/throttle.cpp
  src/table/actions.cpp
  src/table/control_fd.cpp
  src/table/default_level.cpp
  src/table/entry_store.cpp
  src/table/id_index.cpp
  src/table/inittab.cpp
  src/table/runtime_state.cpp
  src/table/stop_wait.cpp
  src/table/supervised_running.cpp
  src/table/switch_over.cpp
  src/table/title.cpp)
set(INIT_MAIN_SOURCE src/entry/main.cpp)

# halt, poweroff, reboot and shutdown: the pure parts (a library the unit tests link too), then
# the parts that touch the system, with the files of process 1's floors they share.
set(INIT_SHUTDOWN_PURE_SOURCES
  src/shutdown/names.cpp
  src/shutdown/options.cpp
  src/shutdown/request.cpp
  src/shutdown/terminal.cpp
  src/shutdown/warning.cpp
  src/shutdown/when.cpp)
set(INIT_SHUTDOWN_SOURCES
  src/shutdown/down_record.cpp
  src/shutdown/end_now.cpp
  src/shutdown/halt.cpp
  src/shutdown/main.cpp
  src/shutdown/pending.cpp
  src/shutdown/root_check.cpp
  src/shutdown/send.cpp
  src/shutdown/shutdown.cpp
  src/shutdown/wall.cpp
  src/accounting/fields.cpp
  src/accounting/level_record.cpp
  src/console/container.cpp
  src/console/paths.cpp
  src/console/paths_commands.cpp
  src/console/text_copy.cpp
  src/control/initctl_send.cpp)

# inittab-service: its pure part, then the program.
set(INIT_SERVICES_PURE_SOURCES src/services/service_words.cpp)
set(INIT_SERVICES_SOURCES src/services/main.cpp src/services/packages.cpp src/services/supervised.cpp)

# tarnwick-rc, the init scripts' runner: the header parser, the order and the level's plan (pure),
# then the program, with the policy layer's identification of supervised daemons.
set(INIT_RC_PURE_SOURCES src/rc/lsb_header.cpp src/rc/order.cpp src/rc/plan.cpp)
set(INIT_RC_SOURCES src/rc/jobs.cpp src/rc/machine.cpp src/rc/main.cpp src/services/packages.cpp src/services/supervised.cpp)

# tarnwick-analyze: the reader, the model and the formatters, then the program.
set(INIT_ANALYZE_CORE_SOURCES
  src/analyze/boot_model.cpp
  src/analyze/format_json.cpp
  src/analyze/format_svg.cpp
  src/analyze/format_text.cpp
  src/analyze/wtmp_read.cpp)
set(INIT_ANALYZE_MAIN_SOURCE src/analyze/main.cpp)

foreach(list INIT_CORE_SOURCES INIT_MAIN_SOURCE INIT_SHUTDOWN_PURE_SOURCES INIT_SHUTDOWN_SOURCES
        INIT_SERVICES_PURE_SOURCES INIT_SERVICES_SOURCES INIT_RC_PURE_SOURCES INIT_RC_SOURCES INIT_ANALYZE_CORE_SOURCES INIT_ANALYZE_MAIN_SOURCE)
  list(TRANSFORM ${list} PREPEND ${INIT_TOP}/)
endforeach()

# The warnings of every build, tests included. A shadowed name and an implicit conversion that can
# change a value or its sign are faults the tree keeps out: CI makes every warning an error. A
# function defined without an earlier declaration is either file-local (static, or an anonymous
# namespace) or declared in its header; clang reports that one as a missing prototype.
set(INIT_WARNING_OPTIONS -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wmissing-declarations
  $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wmissing-prototypes>)

# The code of every program above runs without exceptions and without RTTI (the tests and the
# benchmark, which use the standard library freely, do not). Linked privately, so that it never
# reaches a test through a library.
add_library(program_rules INTERFACE)
target_compile_options(program_rules INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
