# Run by `cmake --install`: writes a systemd unit for each agent into <prefix>/systemd/, the same
# text "/service INSTALL" writes (test_install_test compares the two), for the program folder
# <prefix>. Copy one to /etc/systemd/system, or run "/service INSTALL" from the folder instead.

# The command line of ExecStart, as service_mode.cpp writes it. A program path without quote,
# apostrophe or backslash stands unquoted: "%" doubled, a blank and other characters below 0x21
# as \xNN. systemd refuses a program path with one of those three, so the shell runs it, handed
# over in double quotes as its $0: backslash and quote escaped, "%" and "$" doubled, the
# apostrophe and characters below 0x20 as \xNN.
function(orvik_exec_start path out)
  set(shell OFF)
  if(path MATCHES "\"" OR path MATCHES "'" OR path MATCHES "\\\\")
    set(shell ON)
    string(REPLACE "\\" "\\\\" p "${path}")
    string(REPLACE "\"" "\\\"" p "${p}")
    string(REPLACE "'" "\\x27" p "${p}")
    string(REPLACE "$" "$$" p "${p}")
  else()
    string(REPLACE ";" "\\x3b" p "${path}")
    string(REPLACE " " "\\x20" p "${p}")
  endif()
  string(REPLACE "%" "%%" p "${p}")
  string(REPLACE "\t" "\\x09" p "${p}")
  if(shell)
    set(${out} "/bin/sh -c \"exec \\\"$$0\\\" /service\" \"${p}\"" PARENT_SCOPE)
  else()
    set(${out} "${p} /service" PARENT_SCOPE)
  endif()
endfunction()

set(folder "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" folder "${folder}")
if(folder MATCHES "[\n\r]" OR folder MATCHES " $" OR NOT folder MATCHES "^/")
  message(FATAL_ERROR "the program folder cannot be written into a unit file: ${folder}")
endif()
string(REPLACE "%" "%%" workdir "${folder}")
foreach(entry IN ITEMS "ActiveOrvikService|Zt Active Orvik|orvik_active"
                       "OrvikService|Zt Orvik|orvik")
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 description)
  list(GET fields 2 program)
  orvik_exec_start("${folder}/${program}" exec)
  set(text "[Unit]\nDescription=${description}\nAfter=network.target\n\n")
  string(APPEND text "[Service]\nType=simple\nExecStart=${exec}\n")
  string(APPEND text "WorkingDirectory=${workdir}\nRestart=on-failure\nRestartSec=5\n")
  string(APPEND text "KillMode=mixed\nTimeoutStopSec=10\n\n")
  string(APPEND text "[Install]\nWantedBy=multi-user.target\n")
  set(file "$ENV{DESTDIR}${folder}/systemd/${name}.service")
  message(STATUS "Installing: ${file}")
  file(WRITE "${file}" "${text}")
endforeach()
