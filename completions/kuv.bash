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

# Adds the installed package names that begin with $1 to COMPREPLY.
_kuv_installed() {
    local dir=${KUV_COMPLETION_DBDIR:-/var/lib/kuv/installed}
    local cur=$1 path name quoted
    local -a paths=("$dir"/*)
    # Names beginning with "." only when asked for, as for files.
    [[ $cur == .* ]] && paths+=("$dir"/.[!.]* "$dir"/..?*)
    for path in "${paths[@]}"; do
        # An unmatched pattern stays as it is; it names nothing.
        [[ -e $path || -L $path ]] || continue
        name=${path##*/}
        [[ $name == "$cur"* ]] || continue
        printf -v quoted '%q' "$name"
        COMPREPLY+=("$quoted")
    done
}

# Adds the package files (*.tar.gz, *.tgz) and the directories that begin
# with $1 to COMPREPLY; directories so that one can descend into them.
_kuv_package_files() {
    local cur=$1 path
    compopt -o filenames 2>/dev/null
    while IFS= read -r path; do
        if [[ -d $path || $path == *.tar.gz || $path == *.tgz ]]; then
            COMPREPLY+=("$path")
        fi
    done < <(compgen -f -- "$cur")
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
