#!/usr/bin/env bash
# How the commands of tools/ answer their arguments, one way for all: --help
# prints the command's usage and exits 0; an unknown argument, or an option
# without its value, is one line on standard error and exit status 2, before
# the command installs, builds or starts anything.
#
# A command sources this file and calls these functions from its argument
# loop. Its usage is its header comment: the comment lines from the second
# line of the file to the first line that is not a comment.

command_name=tools/$(basename "$0")

# The header comment of the command, without its comment marks.
print_usage() {
  sed -n '2,${/^#/!q;s/^# \{0,1\}//p}' "$0"
}

# One line of what is wrong with the arguments; exit status 2.
usage_error() {
  echo "$command_name: $1 ($command_name --help shows the usage)" >&2
  exit 2
}

refuse_argument() {
  usage_error "unknown argument '$1'"
}

# Called with the option and what follows it ("$@" of the argument loop):
# the option's value must be there and must not be another option.
need_value() {
  if (($# < 2)) || [[ -z $2 || $2 == -* ]]; then
    usage_error "$1 needs a value"
  fi
}
