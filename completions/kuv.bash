# bash completion for kuv and kuv-mkpkg
#
# kuv takes a flag only directly after its command word (`kuv install -y
# FILE`, never `kuv install FILE -y`), so a flag is offered only while every
# word between the command word and the cursor is a flag. Installed package
# names are the entry names of the database directory; set
# KUV_COMPLETION_DBDIR to complete from another one (it changes only what
# this script offers, never what kuv does).

# Sets COMPREPLY to the words of $1 that begin with $2.
_kuv_words() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

# Sets _kuv_text to the text the word $1 stands for: quotes and backslashes
# as the shell would read them, so that "two w and two\ w both mean the
# prefix `two w`. An unclosed quote is the word being typed; it ends here.
_kuv_dequote() {
    local in=$1 out='' c q='' i
    for ((i = 0; i < ${#in}; i++)); do
        c=${in:i:1}
        if [[ $q == "'" ]]; then
            [[ $c == "'" ]] && q='' || out+=$c
        elif [[ $q == '"' ]]; then
            if [[ $c == '"' ]]; then
                q=''
            elif [[ $c == '\' && ${in:i+1:1} == [\$\`\"\\] ]]; then
                out+=${in:i+1:1}
                ((i++))
            else
                out+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            q=$c
        elif [[ $c == '\' ]]; then
            out+=${in:i+1:1}
            ((i++))
        else
            out+=$c
        fi
    done
    _kuv_text=$out
}

# Sets _kuv_paths to the paths that begin with the literal text $1, found
# by one glob: one directory read however many entries it holds. The
# user's glob settings are set aside for it and put back after, so that
# failglob cannot abort the completion, dotglob cannot offer a hidden name
# twice and nocaseglob or GLOBIGNORE cannot change what matches. With $2
# set, hidden names match without a typed "."; "." and ".." never do.
_kuv_glob() {
    local saved
    saved=$(shopt -p nullglob failglob dotglob nocaseglob)
    # Put back only after GLOBIGNORE is back: bash turns dotglob off
    # whenever GLOBIGNORE changes to unset.
    _kuv_glob_unguarded "$@"
    eval "$saved"
}

_kuv_glob_unguarded() {
    local GLOBIGNORE
    unset GLOBIGNORE
    shopt -s nullglob
    shopt -u failglob dotglob nocaseglob
    [[ -n ${2-} ]] && shopt -s dotglob
    local base=${1##*/}
    if [[ -z $base && -z ${2-} ]]; then
        # Nothing typed of the name: skip names beginning with "-" too, which
        # kuv would take for flags.
        _kuv_paths=("$1"[!-]*)
    else
        _kuv_paths=("$1"*)
    fi
    if [[ $base == . || $base == .. ]]; then
        local -a kept=()
        local path
        for path in "${_kuv_paths[@]}"; do
            [[ ${path##*/} == . || ${path##*/} == .. ]] || kept+=("$path")
        done
        _kuv_paths=("${kept[@]}")
    fi
}

# Adds the installed package names that begin with $1 to COMPREPLY, quoted
# as they must be typed. Names beginning with "." only when asked for, as
# for files; names beginning with "-" never, as no command can take them.
_kuv_installed() {
    local dir=${KUV_COMPLETION_DBDIR:-/var/lib/kuv/installed}
    _kuv_dequote "$1"
    [[ $_kuv_text == */* ]] && return 0
    local -a _kuv_paths
    _kuv_glob "$dir/$_kuv_text"
    ((${#_kuv_paths[@]})) || return 0
    local quoted
    # One printf quotes them all; %q writes a line feed as $'\n', so the
    # lines split back into the names.
    printf -v quoted '%q\n' "${_kuv_paths[@]##*/}"
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY <<<"${quoted%$'\n'}"
}

# Adds the package files (*.tar.gz, *.tgz) and the directories that begin
# with $1 to COMPREPLY; directories so that one can descend into them.
# Readline quotes them (-o filenames), a line feed included.
_kuv_package_files() {
    local path
    compopt -o filenames 2>/dev/null
    _kuv_dequote "$1"
    [[ $_kuv_text == "~/"* ]] && _kuv_text=$HOME/${_kuv_text#"~/"}
    local -a _kuv_paths
    _kuv_glob "$_kuv_text" hidden
    for path in "${_kuv_paths[@]}"; do
        if [[ -d $path || $path == *.tar.gz || $path == *.tgz ]]; then
            COMPREPLY+=("$path")
        fi
    done
}

# Whether the words from 2 up to the cursor are all flags, so that the word
# at the cursor may still be one; a flag already given ($1) is not offered
# again.
_kuv_flag_allowed() {
    local i
    for ((i = 2; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -?* ]] || return 1
        [[ ${COMP_WORDS[i]} == "$1" ]] && return 1
    done
    return 0
}

_kuv() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        _kuv_words 'version info list install remove cleanup' "$cur"
        return 0
    fi
    case ${COMP_WORDS[1]} in
        install)
            if [[ $cur == -* ]]; then
                _kuv_flag_allowed -y && _kuv_words '-y' "$cur"
            else
                _kuv_package_files "$cur"
            fi
            ;;
        remove)
            if [[ $cur == -* ]]; then
                _kuv_flag_allowed -y && _kuv_words '-y' "$cur"
            else
                _kuv_installed "$cur"
            fi
            ;;
        info)
            [[ $cur == -* ]] || _kuv_installed "$cur"
            ;;
        list)
            # list takes no operands; -e is accepted and changes nothing.
            ((COMP_CWORD == 2)) && _kuv_words '-e' "$cur"
            ;;
    esac
    return 0
}

_kuv_mkpkg() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        # Free text: nothing to offer.
        -n | -v | -d | -t) return 0 ;;
        # A pkg.info file: the default file completion.
        -i) return 0 ;;
    esac
    if [[ $cur == -* ]]; then
        _kuv_words '-n -v -d -t -i -h' "$cur"
    fi
    # Otherwise STAGING and OUTPUT: -o default completes file names.
    return 0
}

complete -F _kuv kuv
complete -o default -F _kuv_mkpkg kuv-mkpkg
