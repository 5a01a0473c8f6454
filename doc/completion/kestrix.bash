# bash completion for kestrix: commands, their options, input and channel names, window
# and range values, file names after -o.                                   -*- shell-script -*-
# shellcheck shell=bash disable=SC2207  # the candidates are words without blanks

_kestrix()
{
    local cur prev words cword split
    _init_completion -s || return

    local commands='help ports log at info selftest sfp range read net link monitor raw acquire trigger reg check'
    local global='--port --ip --host-port --help --version'
    local inputs='S0A S0B S0C S0D S1A S1B S1C S1D S2A S2B S2C S2D'
    # An option that takes a value takes the next word, whatever it looks like.
    local takes_value=' -p -i -o -n --n --ip --ch --out --dec --port --rate --band --conv --edge --until --range --window --seconds --timeout --host-port --threshold '

    # The positional words before the one completed (the first is the command), and the
    # option whose value is completed, if any. Everything after "at" goes to the card.
    local -a positional=()
    local value_of='' i
    for ((i = 1; i < cword; i++)); do
        if [[ ${positional[0]-} == at || ${words[i]} != -?* ]]; then
            positional+=("${words[i]}")
        elif [[ $takes_value == *" ${words[i]} "* ]] && ((++i == cword)); then
            value_of=${words[i - 1]}
        fi
    done
    [[ $split == true ]] && value_of=$prev
    [[ ${positional[0]-} == at ]] && return

    local candidates=''
    case $value_of in
        --window) candidates='0 1 2' ;;
        --range) candidates='10 5 2' ;;
        --dec) candidates=$(echo {0..15}) ;;
        --edge) candidates='r f rf' ;;
        --conv) candidates=$inputs ;;
        --ch)
            # A comma-separated list: complete its last item.
            local head=''
            [[ $cur == *,* ]] && head=${cur%,*},
            COMPREPLY=($(compgen -P "$head" -W "$inputs S0 S1 S2 all" -- "${cur##*,}"))
            compopt -o nospace
            return
            ;;
        -o | --out)
            _filedir
            return
            ;;
        -p | --port)
            COMPREPLY=($(compgen -G "${cur:-/dev/tty}*" | grep -E '^/dev/tty(ACM|USB)'))
            [[ ${#COMPREPLY[@]} -gt 0 ]] || _filedir
            return
            ;;
        ?*) return ;;
    esac
    if [[ -n $value_of ]]; then
        COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
        return
    fi

    if [[ ${#positional[@]} -eq 0 ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$global" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options=''
    case ${positional[0]} in
        ports) options='--all' ;;
        log) options='--boot --seconds --until -o --out' ;;
        selftest) options='--run' ;;
        read) options='--window' ;;
        monitor) options='--window --watch --range' ;;
        raw) options='--dec -o --out' ;;
        acquire) options='--ch --rate -n --band --jumbo --no-ts --range -o --out' ;;
        trigger) options='--conv --edge --threshold --ch -n --band --raw --timeout --jumbo --no-ts --range -o --out' ;;
        reg) options='--serial' ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
        return
    fi

    case ${positional[0]},${#positional[@]} in
        sfp,1) candidates='on off both' ;;
        range,1 | read,1) candidates="$inputs S0 S1 S2 ALL" ;;
        range,2) candidates='10 5 2' ;;
        net,1) candidates='show set save default' ;;
        net,*)
            if [[ ${positional[1]} == set ]]; then
                COMPREPLY=($(compgen -W 'ip= gw= mask= host=' -- "$cur"))
                compopt -o nospace
                return
            fi
            ;;
        *) candidates=$options ;;
    esac
    COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
} &&
    complete -F _kestrix kestrix
