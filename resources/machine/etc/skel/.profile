# Read by login shells. Runs .bashrc under bash and puts the user's own program folders on PATH.

if [ -n "$BASH_VERSION" ] && [ -f "$HOME/.bashrc" ]; then
    . "$HOME/.bashrc"
fi

for dir in "$HOME/bin" "$HOME/.local/bin"; do
    if [ -d "$dir" ]; then
        PATH="$dir:$PATH"
    fi
done
unset dir
