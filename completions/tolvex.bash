# bash completion for tolvex
_tolvex() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "login logout mcp start stop pause resume status whoami version" -- "$cur"))
  elif [ "$COMP_CWORD" -ge 2 ]; then
    case ${COMP_WORDS[1]} in
      login) COMPREPLY=($(compgen -W "--report-only" -- "$cur")) ;;
      start) COMPREPLY=($(compgen -W "--no-plate" -- "$cur")) ;;
    esac
  fi
}
complete -F _tolvex tolvex
