# A partition boot sector for the boot-program tests: prints "QV-BOOT-OK"
# when it was started the way the master boot record promises (SI at the
# chosen entry of the relocated table, that entry active, DL the first hard
# disk), otherwise "QV-BOOT-BAD", then halts.
        .code16
        .text
start:
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    $(0x7c00 + bad - start), %bp
        cmpw    $0x07be, %si
        jne     report
        cmpb    $0x80, (%si)
        jne     report
        cmpb    $0x80, %dl
        jne     report
        movw    $(0x7c00 + good - start), %bp
report:
        movw    %bp, %si
next:
        lodsb
        testb   %al, %al
        jz      halt
        movb    $0x0e, %ah
        movw    $0x0007, %bx
        int     $0x10
        jmp     next
halt:
        hlt
        jmp     halt
good:
        .asciz  "QV-BOOT-OK"
bad:
        .asciz  "QV-BOOT-BAD"
        .org    510
        .word   0xaa55
