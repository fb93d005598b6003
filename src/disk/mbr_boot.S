/*
 * The boot program of the master boot records the installer writes. The BIOS
 * loads sector 0 to 0x0000:0x7C00 and runs it in real mode. The program moves
 * itself to 0x0600, picks the active entry of the partition table (at 0x07BE
 * after the move), loads that partition's first sector to 0x7C00 by its
 * cylinder-head-sector start address and jumps to it with SI pointing at the
 * chosen entry, the drive number in DL.
 *
 * Assembled as 16-bit code into the core library's read-only data: the bytes
 * between qvMbrBootCode and qvMbrBootCodeEnd are copied to offset 0 of a new
 * master boot record. Every address below is a constant worked out by the
 * assembler (an offset within this program plus 0x0600), so the object holds
 * no relocations.
 */
        .section .rodata.qv_mbr_boot, "a"
        .globl qvMbrBootCode
        .globl qvMbrBootCodeEnd
        .code16

        .set loadAddress, 0x7c00
        .set runAddress, 0x0600
        .set tableOffset, 446
        .set entrySize, 16
        .set entryCount, 4
        .set activeStatus, 0x80
        .set readAttempts, 5
#define AT_RUN(label) (runAddress + ((label) - qvMbrBootCode))

qvMbrBootCode:
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $loadAddress, %sp
        movw    %ax, %ds
        movw    %ax, %es
        sti
        cld

        /* Move out of the way of the partition's boot sector. */
        movw    $loadAddress, %si
        movw    $runAddress, %di
        movw    $256, %cx
        rep movsw
        ljmp    $0, $AT_RUN(relocated)

relocated:
        movw    $(runAddress + tableOffset), %si
        movw    $entryCount, %cx
findActive:
        cmpb    $activeStatus, (%si)
        je      loadPartition
        cmpb    $0, (%si)
        jne     missing
        addw    $entrySize, %si
        loop    findActive

        /* No active partition: the BIOS's own boot-failure path. */
        int     $0x18
missing:
        movw    $AT_RUN(missingText), %si
        /* Prints the zero-terminated text at SI, then halts. */
printAndHalt:
        lodsb
        testb   %al, %al
        jz      halt
        movb    $0x0e, %ah
        movw    $0x0007, %bx
        int     $0x10
        jmp     printAndHalt
halt:
        jmp     halt

loadPartition:
        movw    $readAttempts, %di
readSector:
        /* The entry gives drive (its status byte), head, sector and cylinder;
         * they are taken afresh for every attempt, the BIOS may change DX. */
        movb    (%si), %dl
        movb    1(%si), %dh
        movw    2(%si), %cx
        movw    $loadAddress, %bx
        movw    $0x0201, %ax
        int     $0x13
        jnc     checkSignature
        movb    (%si), %dl
        xorw    %ax, %ax
        int     $0x13
        decw    %di
        jnz     readSector
        movw    $AT_RUN(errorText), %si
        jmp     printAndHalt

checkSignature:
        cmpw    $0xaa55, (loadAddress + 510)
        jne     missing
        ljmp    $0, $loadAddress

errorText:
        .asciz  "Error loading operating system"
missingText:
        .asciz  "Missing operating system"
        .byte   0, 0, 0, 0
qvMbrBootCodeEnd:

        /* Fails to assemble ("move .org backwards") when the program would
         * reach into the partition table. */
        .org    qvMbrBootCode + tableOffset

        .section .note.GNU-stack, "", @progbits
