# fish completion for tolvex
set -l commands login logout mcp start stop pause resume status whoami version
complete -c tolvex -f
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a login -d 'Sign in via your browser'
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a logout -d 'Remove the locally saved token'
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a mcp -d 'Serve the tools as an MCP stdio server'
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a start -d 'Start a work session'
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a stop -d 'Close your current session'
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a pause -d 'Pause your current session'
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a resume -d 'Resume your current session'
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a status -d "What's running right now"
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a whoami -d 'Print the actor and workspace'
complete -c tolvex -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print the version'
complete -c tolvex -n "__fish_seen_subcommand_from login" -l report-only -d 'Ask for a report-only token'
complete -c tolvex -n "__fish_seen_subcommand_from start" -l no-plate -d 'Keep the session off My Plate'
