# Read when a login shell exits: clears the console so the next person sees nothing of the session.

if [ "$SHLVL" = 1 ] && [ -x /usr/bin/clear_console ]; then
    /usr/bin/clear_console -q
fi
