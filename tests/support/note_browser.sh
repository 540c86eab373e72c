#!/bin/sh
# A web browser for tests: notes the address it is asked to open in $BROWSER_LOG, one a line.
printf '%s\n' "$1" >> "$BROWSER_LOG"
