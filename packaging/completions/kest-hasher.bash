# bash completion for kest-hasher                                -*- shell-script -*-
# The option lists are the ones `kest-hasher --help` and `kest-hasher check
# --help` print; the package's test compares them.

_kest_hasher_options='-h --help -V --version -g --gui -d --ddio -l --prio -b --bench -i --id -s --sn -A --sna -n --n -p --path -m --mem --allow-overlap -v --verbose --progress --dry-run --stage -c --cpu --gpu -o --opencl -z --zcb --plan --part --part-index'
_kest_hasher_check_options='-h --help --deep --seed --json -d --ddio --ledger --rebuild-ledger --plan --part --part-index'
_kest_hasher_plan_options='-h --help -i --id -s --sn -n --n --json --out --extend --replace --part --dir --emit --stage'
_kest_hasher_status_options='-h --help --json --totals --all-parts --plan --part --part-index'

_kest_hasher() {
    local cur prev words cword
    _init_completion || return

    case $prev in
        -p | --path | --stage)
            _filedir -d
            return
            ;;
        --progress)
            COMPREPLY=($(compgen -W 'bars json none' -- "$cur"))
            return
            ;;
        -m | --mem)
            COMPREPLY=($(compgen -W '0B 512MiB 1GiB 2GiB 4GiB 8GiB 16GiB' -- "$cur"))
            return
            ;;
        --plan | --out | --extend | --replace)
            _filedir
            return
            ;;
        --dir)
            _filedir -d
            return
            ;;
        --emit)
            COMPREPLY=($(compgen -W 'slurm k8s' -- "$cur"))
            return
            ;;
        -i | --id | -s | --sn | -A | --sna | -n | --n | -c | --cpu | --gpu | --seed | --part | --part-index)
            return  # a number or a selection: nothing to offer
            ;;
    esac

    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == check ]]; then
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$_kest_hasher_check_options" -- "$cur"))
            else
                _filedir
            fi
            return
        fi
        if [[ ${words[i]} == status ]]; then
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$_kest_hasher_status_options" -- "$cur"))
            else
                _filedir -d
            fi
            return
        fi
        if [[ ${words[i]} == plan ]]; then
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$_kest_hasher_plan_options" -- "$cur"))
            else
                _filedir -d  # a target: a directory, or NAME:DIR[:SIZE]
            fi
            return
        fi
    done

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$_kest_hasher_options" -- "$cur"))
    elif ((cword == 1)); then
        COMPREPLY=($(compgen -W 'check plan status' -- "$cur"))
    fi
} &&
    complete -F _kest_hasher kest-hasher
